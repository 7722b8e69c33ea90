#pragma once
// The store engine: one writer thread owning the only connection that writes,
// fed by a bounded queue of jobs, and a pool of read-only connections used on
// the blocking pool. Every statement of the program runs through Db::write or
// Db::read.
//
// Thread-safety: Db is a cheap handle, copied freely and used from any task.

#include <SQLiteCpp/Database.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unique_function.hpp"

namespace vellix::db {

inline constexpr std::size_t kWriterQueueCapacity = 1024;
inline constexpr int kReadConnections = 4;

// One boxed, run-once job for the writer connection. It owns its inputs and
// its reply; destroying it unrun makes its caller see "writer dropped reply".
using WriterJob = UniqueFunction<void(SQLite::Database&)>;

// The bounded job queue between async senders and the writer thread.
// Senders wait (asynchronously) while it is full; the writer blocks on pop.
class WriterQueue {
 public:
  explicit WriterQueue(std::size_t capacity = kWriterQueueCapacity) : capacity_(capacity) {}

  // Queues the job, waiting for room. Throws "writer task is gone" when the
  // queue is closed (the job is then dropped).
  awaitable<void> send(WriterJob job);

  // Blocks until a job arrives; none once the queue is closed and drained.
  std::optional<WriterJob> pop();

  // No more sends are taken; waiting senders fail with "writer task is gone".
  // Jobs already queued are still handed to the writer.
  void close();
  bool closed() const;
  std::size_t size() const;

 private:
  struct Waiting {
    WriterJob job;
    Completion<> sent;
  };
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<WriterJob> jobs_;
  std::deque<Waiting> waiting_;
  bool closed_ = false;
};

// Pool of read connections used as a stack: the connection returned last is
// handed out first. Checking out waits (blocking the thread) while none is free.
class ReadPool {
 public:
  class Lease {
   public:
    Lease(ReadPool* pool, std::unique_ptr<SQLite::Database> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->checkin(std::move(conn_));
    }
    SQLite::Database& operator*() const { return *conn_; }
    SQLite::Database* operator->() const { return conn_.get(); }
    SQLite::Database* get() const { return conn_.get(); }

   private:
    ReadPool* pool_;
    std::unique_ptr<SQLite::Database> conn_;
  };

  explicit ReadPool(std::vector<std::unique_ptr<SQLite::Database>> conns) : conns_(std::move(conns)) {}

  Lease checkout();
  void checkin(std::unique_ptr<SQLite::Database> conn);
  std::size_t available() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<SQLite::Database>> conns_;
};

// The writer thread's body: runs each job once, in arrival order, until the
// queue is closed and drained. A job that throws never ends the thread.
void run_writer(std::shared_ptr<WriterQueue> queue, std::unique_ptr<SQLite::Database> conn);

class Db {
 public:
  // Opens, migrates and starts everything for the file at `path`: the writer
  // connection (context "open {path}"), the migrations, the writer thread
  // (context "spawn writer thread") and the read connections (context "open
  // read conn"). `blocking` is the executor reads run on.
  static Db open(const std::string& path, asio::thread_pool::executor_type blocking);

  const std::string& path() const { return state_->path; }

  // Runs `job(conn)` on the writer thread and gives its result or its error.
  // The job must own everything it uses. A caller that stops waiting does not
  // stop the job.
  template <class F>
  auto write(F job) -> awaitable<std::invoke_result_t<F&, SQLite::Database&>> {
    using R = std::invoke_result_t<F&, SQLite::Database&>;
    auto [tx, rx] = oneshot<R>("writer dropped reply");
    WriterJob boxed = [job = std::move(job), tx = std::move(tx)](SQLite::Database& conn) mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          job(conn);
          tx.send();
        } else {
          tx.send(job(conn));
        }
      } catch (...) {
        tx.fail(std::current_exception());
      }
    };
    co_await state_->sender->queue->send(std::move(boxed));
    if constexpr (std::is_void_v<R>) {
      co_await rx.wait();
    } else {
      co_return co_await rx.wait();
    }
  }

  // Runs `query(conn)` on a pooled read connection on the blocking pool. The
  // connection goes back to the pool whether the query succeeds or fails.
  template <class F>
  auto read(F query) -> awaitable<std::invoke_result_t<F&, SQLite::Database&>> {
    auto pool = state_->pool;
    auto task = [pool, query = std::move(query)]() mutable {
      auto conn = pool->checkout();
      return query(*conn);
    };
    co_return co_await run_blocking(state_->blocking, std::move(task), "read task join error: ");
  }

  // Stops taking writes: later writes fail with "writer task is gone". Jobs
  // already queued still run; the writer thread then ends by itself.
  void close();

  std::size_t queued_writes() const { return state_->sender->queue->size(); }
  ReadPool& pool() const { return *state_->pool; }

 private:
  // Closes the queue when the last Db handle goes away.
  struct Sender {
    std::shared_ptr<WriterQueue> queue;
    ~Sender() {
      if (queue) queue->close();
    }
  };
  struct State {
    std::string path;
    std::shared_ptr<Sender> sender;
    std::shared_ptr<ReadPool> pool;
    asio::thread_pool::executor_type blocking;
  };
  explicit Db(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;

  friend struct DbTestAccess;
};

}  // namespace vellix::db
