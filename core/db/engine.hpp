#pragma once
// The store engine: one writer thread owning the only connection that writes,
// fed by a bounded queue of jobs, and a pool of read-only connections used on
// the blocking pool. Every statement of the program runs through Db::write or
// Db::read.
//
// Thread-safety: Db is a cheap handle, copied freely and used from any task.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "db/connection.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/unique_function.hpp"

namespace vellix::db {

inline constexpr std::size_t kWriterQueueCapacity = 1024;
inline constexpr int kReadConnections = 4;

// One boxed, run-once job for the writer connection. It owns its inputs and
// its reply; destroying it unrun makes its caller see "writer dropped reply".
using WriterJob = UniqueFunction<void(Connection&)>;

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

// The read connections and the reads waiting for one.
//
// A read takes a free connection (the one returned last first) and goes to
// the blocking pool with it; when none is free it waits in line, parking no
// thread. A blocking thread that finishes a read hands its connection
// straight to the first read in line and runs it too, so a busy pool serves
// a queue of reads without going back through the blocking pool's queue.
// A blocking thread keeps no hold on the pool once its connection is back.
//
// close() ends the pool: the reads it already took still run, later ones
// fail with "the store is closed", and every connection is closed.
//
// Thread-safety: all members may be called from any thread. The lock is held
// only to take or give back a connection or a waiting read, never while a
// query runs.
class ReadPool : public std::enable_shared_from_this<ReadPool> {
 public:
  // One read. run() executes its query on a connection and keeps the
  // outcome; deliver() then hands the outcome to its caller, after the
  // connection has gone back to the pool (or on to the next read). Neither
  // throws. Destroyed without having run, it fails its caller with the join
  // error.
  class Job {
   public:
    virtual ~Job() = default;
    virtual void run(Connection& conn) noexcept = 0;
    virtual void deliver() noexcept = 0;
    // Fails its caller with `e` without running.
    virtual void refuse(std::exception_ptr e) noexcept = 0;
  };
  using JobPtr = std::unique_ptr<Job>;

  ReadPool(std::vector<std::unique_ptr<Connection>> conns, asio::thread_pool::executor_type blocking)
      : conns_(std::move(conns)), open_(conns_.size()), blocking_(blocking) {}

  // Runs `job` on a read connection on the blocking pool, now or when a
  // connection comes free (in the order reads arrived). Once the pool is
  // closed the job fails at once with "the store is closed".
  void submit(JobPtr job);

  // Closes the pool: no read is taken any more, the reads already taken
  // (running, or in line for a connection) run to their end, and each
  // connection is closed as it comes back. Waits, blocking the calling
  // thread, until every connection is closed or `limit` has passed; in the
  // second case (a read stuck on a blocking pool that was stopped) the late
  // connection is closed when it comes back or its read is dropped, and
  // close() gives false. Later calls wait the same way.
  bool close(std::chrono::milliseconds limit);

  std::size_t available() const;         // free connections
  std::size_t waiting() const;           // reads waiting for a connection
  std::size_t open_connections() const;  // connections not closed yet
  asio::thread_pool::executor_type blocking_executor() const { return blocking_; }

 private:
  struct Runner;
  // Takes back the connection of a read that has run: it serves the first
  // read in line (given back with the connection left in `conn`), goes back
  // to the free ones, or, once the pool is closed, is closed.
  JobPtr give_back(std::unique_ptr<Connection>& conn);
  void abandon(std::unique_ptr<Connection> conn);
  void closed_one();

  mutable std::mutex mu_;
  std::condition_variable all_closed_;
  std::vector<std::unique_ptr<Connection>> conns_;  // free ones, used as a stack
  std::deque<JobPtr> waiting_;                      // non-empty only while none is free
  std::size_t open_;                                // connections not closed yet
  bool closed_ = false;
  asio::thread_pool::executor_type blocking_;
};

// How long the store's end waits for the reads under way before it closes
// the writer connection anyway.
inline constexpr std::chrono::seconds kReadCloseLimit{30};

// The writer thread's body: runs each job once, in arrival order, until the
// queue is closed and drained. A job that throws never ends the thread; a
// transaction that a job leaves open is rolled back after it. Then the store
// ends in order: the read pool `readers` (may be null) is closed, the
// write-ahead log is checkpointed into the main file and the writer
// connection closes last, so SQLite removes the log and the shared-memory
// file (unless a connection outside this engine still has the file open).
void run_writer(std::shared_ptr<WriterQueue> queue, std::unique_ptr<Connection> conn,
                std::shared_ptr<ReadPool> readers);

namespace detail {
inline constexpr std::string_view kReadJoinError = "read task join error: ";

template <class R>
using ReadValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

// A read query with the completion of its caller. Destroyed without having
// run (the blocking pool shut down first), it fails the caller with the
// join error, as a dropped blocking task does.
template <class F, class R>
class ReadTask final : public ReadPool::Job {
 public:
  using Done = std::conditional_t<std::is_void_v<R>, Completion<>, Completion<R>>;

  ReadTask(F q, Done d) : query_(std::move(q)), done_(std::move(d)) {}
  ~ReadTask() override {
    if (!done_) return;
    auto e = std::make_exception_ptr(Error(std::string(kReadJoinError) + "blocking task was cancelled"));
    if constexpr (std::is_void_v<R>) {
      done_.complete(std::move(e));
    } else {
      done_.complete(std::move(e), R{});
    }
  }

  void run(Connection& conn) noexcept override {
    try {
      if constexpr (std::is_void_v<R>) {
        query_(conn);
      } else {
        value_.emplace(query_(conn));
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  void deliver() noexcept override {
    if constexpr (std::is_void_v<R>) {
      done_.complete(std::move(error_));
    } else {
      done_.complete(std::move(error_), value_ ? std::move(*value_) : R{});
    }
  }

  void refuse(std::exception_ptr e) noexcept override {
    error_ = std::move(e);
    value_.reset();
    deliver();
  }

 private:
  F query_;
  Done done_;
  std::exception_ptr error_;
  std::optional<ReadValue<R>> value_;
};
}  // namespace detail

class Db {
 public:
  // Opens, migrates and starts everything for the file at `path`: the writer
  // connection, the migrations, the writer thread (context "spawn writer
  // thread") and the read connections (context "open read conn"). Anything
  // that goes wrong with the file itself names it: a failure to open or set
  // up the writer connection has the context "open {path}", a failing
  // migration "apply migration {name}" over the path. The failure is also
  // logged with the path. The file is never replaced, moved or deleted.
  // `blocking` is the executor reads run on.
  static Db open(const std::string& path, asio::thread_pool::executor_type blocking);

  const std::string& path() const { return state_->path; }

  // Runs `job(conn)` on the writer thread and gives its result or its error.
  // The job must own everything it uses. A caller that stops waiting does not
  // stop the job. `conn` is a Connection; a job taking SQLite::Database&
  // works as well.
  template <class F>
  auto write(F job) const -> awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    auto [tx, rx] = oneshot<R>("writer dropped reply");
    WriterJob boxed = [job = std::move(job), tx = std::move(tx)](Connection& conn) mutable {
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
    // The coroutine holds its own handle, so the call stays valid when the
    // Db it was made from is gone before it is awaited.
    return send_and_wait<R>(state_, std::move(boxed), std::move(rx));
  }

  // Runs `query(conn)` on a pooled read connection on the blocking pool. The
  // connection goes back to the pool whether the query succeeds or fails.
  // When the blocking pool shuts down before the query ran, the read fails
  // with "read task join error: blocking task was cancelled"; after the
  // store's end (shutdown(), or close() once the queued writes ran) it fails
  // with "the store is closed".
  template <class F>
  auto read(F query) const -> awaitable<std::invoke_result_t<F&, Connection&>> {
    using R = std::invoke_result_t<F&, Connection&>;
    using Task = detail::ReadTask<F, R>;
    auto init = [pool = state_->pool, query = std::move(query)](auto handler) mutable {
      pool->submit(std::make_unique<Task>(std::move(query), typename Task::Done(std::move(handler))));
    };
    if constexpr (std::is_void_v<R>) {
      return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
          std::move(init), asio::use_awaitable);
    } else {
      return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
          std::move(init), asio::use_awaitable);
    }
  }

  // Stops taking writes: later writes fail with "writer task is gone". Jobs
  // already queued still run; the writer thread then ends the store by
  // itself (run_writer: the reads under way finish, then every connection
  // closes and later reads fail with "the store is closed").
  void close();

  // The orderly end of the store: stops taking writes as close() does (a
  // sender still waiting for room fails with "writer task is gone"), lets
  // every job already in the queue run and reply, and waits until the
  // writer thread has closed the read connections (the reads under way
  // finish first; later reads fail with "the store is closed"),
  // checkpointed the write-ahead log and closed its own connection. Every
  // write that was acknowledged before, or is acknowledged by this drain,
  // is then in the main file, and the log and shared-memory files are gone.
  //
  // Blocks the calling thread: call it from a thread that is neither the
  // writer thread (a job) nor an async worker whose progress a queued job's
  // caller needs; the replies of the drained jobs are delivered on their
  // callers' executors as usual. Any handle may call it, any number of
  // times; later calls return at once.
  void shutdown();

  std::size_t queued_writes() const { return state_->sender->queue->size(); }
  ReadPool& pool() const { return *state_->pool; }
  // The blocking pool reads run on, for other work that must stay off the
  // async workers (decrypting and parsing, say).
  asio::thread_pool::executor_type blocking_executor() const { return state_->pool->blocking_executor(); }

 private:
  // Closes the queue when the last Db handle goes away.
  struct Sender {
    std::shared_ptr<WriterQueue> queue;
    ~Sender() {
      if (queue) queue->close();
    }
  };
  // The writer thread, joined by shutdown(); detached when the last handle
  // goes without one (it then ends by itself once its queue is drained).
  struct WriterThread {
    std::thread::id id;  // set before the handle is shared, never changed
    std::mutex mu;       // guards `thread` (joining)
    std::thread thread;
    ~WriterThread() {
      if (thread.joinable()) thread.detach();
    }
  };
  struct State {
    std::string path;
    std::shared_ptr<Sender> sender;
    std::shared_ptr<ReadPool> pool;
    std::shared_ptr<WriterThread> writer;
  };
  explicit Db(std::shared_ptr<State> s) : state_(std::move(s)) {}

  template <class R>
  static awaitable<R> send_and_wait(std::shared_ptr<State> state, WriterJob job, OneShotReceiver<R> rx) {
    co_await state->sender->queue->send(std::move(job));
    if constexpr (std::is_void_v<R>) {
      co_await rx.wait();
    } else {
      co_return co_await rx.wait();
    }
  }

  std::shared_ptr<State> state_;

  friend struct DbTestAccess;
};

}  // namespace vellix::db
