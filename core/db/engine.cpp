#include "db/engine.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <sqlite3.h>

#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/private_files.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"

namespace vellix::db {

namespace {
constexpr std::string_view kGone = "writer task is gone";
}

// ---- WriterQueue -----------------------------------------------------------

awaitable<void> WriterQueue::send(WriterJob job) {
  auto init = [this, &job](auto handler) {
    Completion<> c(std::move(handler));
    std::unique_lock g(mu_);
    if (closed_) {
      g.unlock();
      c.complete(std::make_exception_ptr(Error(std::string(kGone))));
      return;
    }
    if (jobs_.size() < capacity_ && waiting_.empty()) {
      jobs_.push_back(std::move(job));
      g.unlock();
      cv_.notify_one();
      c.complete(nullptr);
      return;
    }
    // Full: the job waits with its sender and enters the queue, in order,
    // when the writer makes room.
    waiting_.push_back(Waiting{std::move(job), std::move(c)});
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(init), asio::use_awaitable);
}

std::optional<WriterJob> WriterQueue::pop() {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return !jobs_.empty() || closed_; });
  if (jobs_.empty()) return std::nullopt;
  WriterJob job = std::move(jobs_.front());
  jobs_.pop_front();
  Completion<> admitted;
  if (!waiting_.empty() && !closed_) {
    jobs_.push_back(std::move(waiting_.front().job));
    admitted = std::move(waiting_.front().sent);
    waiting_.pop_front();
  }
  g.unlock();
  if (admitted) admitted.complete(nullptr);
  return job;
}

void WriterQueue::close() {
  std::deque<Waiting> refused;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    closed_ = true;
    refused.swap(waiting_);
  }
  cv_.notify_all();
  for (auto& w : refused) {
    w.sent.complete(std::make_exception_ptr(Error(std::string(kGone))));
    // w.job is dropped here; its reply is never awaited since the send failed.
  }
}

bool WriterQueue::closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

std::size_t WriterQueue::size() const {
  std::lock_guard g(mu_);
  return jobs_.size() + waiting_.size();
}

// ---- ReadPool --------------------------------------------------------------

// A connection on its way to (or running on) a blocking thread, with the read
// it serves first. After that read it serves the reads waiting in line, on
// the same thread, until there are none; then the connection goes back.
struct ReadPool::Runner {
  std::shared_ptr<ReadPool> pool;
  std::unique_ptr<Connection> conn;
  JobPtr job;

  Runner(std::shared_ptr<ReadPool> p, std::unique_ptr<Connection> c, JobPtr j)
      : pool(std::move(p)), conn(std::move(c)), job(std::move(j)) {}
  Runner(Runner&&) noexcept = default;
  Runner& operator=(Runner&&) = delete;

  // Destroyed with its connection still held: the blocking pool was shut
  // down with this runner in its queue.
  ~Runner() {
    if (!conn) return;
    job.reset();  // fails its caller with the join error
    pool->abandon(std::move(conn));
  }

  void operator()() {
    while (job) {
      job->run(*conn);
      // The connection goes back (or on) before the caller hears the
      // outcome, so a caller that reads again finds it free.
      JobPtr next = pool->give_back(conn);
      // Without a next read the runner lets go of the pool before the
      // caller resumes: the caller's last handle is then the last one.
      if (!next) pool.reset();
      job->deliver();
      job = std::move(next);
    }
  }
};

void ReadPool::submit(JobPtr job) {
  std::unique_lock g(mu_);
  if (closed_) {
    g.unlock();
    job->refuse(std::make_exception_ptr(Error("the store is closed")));
    return;
  }
  if (conns_.empty()) {
    waiting_.push_back(std::move(job));
    return;
  }
  auto conn = std::move(conns_.back());
  conns_.pop_back();
  g.unlock();
  asio::post(blocking_, Runner(shared_from_this(), std::move(conn), std::move(job)));
}

ReadPool::JobPtr ReadPool::give_back(std::unique_ptr<Connection>& conn) {
  std::unique_ptr<Connection> closing;
  {
    std::lock_guard g(mu_);
    if (!waiting_.empty()) {
      JobPtr next = std::move(waiting_.front());
      waiting_.pop_front();
      return next;
    }
    if (closed_) {
      closing = std::move(conn);
    } else {
      conns_.push_back(std::move(conn));
    }
  }
  if (closing) {
    closing.reset();
    closed_one();
  }
  return nullptr;
}

void ReadPool::abandon(std::unique_ptr<Connection> conn) {
  // The blocking pool is gone, so no read in line can run any more: each
  // fails its caller with the join error when it is destroyed below.
  std::deque<JobPtr> dropped;
  bool closing = false;
  {
    std::lock_guard g(mu_);
    dropped.swap(waiting_);
    closing = closed_;
    if (!closing) conns_.push_back(std::move(conn));
  }
  if (closing) {
    conn.reset();
    closed_one();
  }
}

void ReadPool::closed_one() {
  {
    std::lock_guard g(mu_);
    --open_;
  }
  all_closed_.notify_all();
}

bool ReadPool::close(std::chrono::milliseconds limit) {
  std::vector<std::unique_ptr<Connection>> free;
  {
    std::lock_guard g(mu_);
    closed_ = true;
    free.swap(conns_);
  }
  for (auto& conn : free) {
    conn.reset();
    closed_one();
  }
  std::unique_lock g(mu_);
  return all_closed_.wait_for(g, limit, [this] { return open_ == 0; });
}

std::size_t ReadPool::available() const {
  std::lock_guard g(mu_);
  return conns_.size();
}

std::size_t ReadPool::waiting() const {
  std::lock_guard g(mu_);
  return waiting_.size();
}

std::size_t ReadPool::open_connections() const {
  std::lock_guard g(mu_);
  return open_;
}

// ---- writer thread ---------------------------------------------------------

namespace {

// A job that opened a transaction and did not end it (it failed half-way, or
// forgot its COMMIT) would leave every later job inside that transaction:
// their writes would be reported as done and then lost when the connection
// closes. The writer ends any such transaction after every job.
void end_open_transaction(SQLite::Database& conn) {
  if (sqlite3_get_autocommit(conn.getHandle()) != 0) return;
  log::error("vellix_core::db", "a writer job left a transaction open; rolling it back");
  const int rc = sqlite3_exec(conn.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    log::error("vellix_core::db", "rolling back the open transaction failed: {} ({})",
               sqlite3_errmsg(conn.getHandle()), rc);
  }
}

// The end of the store, on the writer thread once its queue is drained: the
// read connections close first, then the writer checkpoints the log into the
// main file and closes. Closing the last connection to the file makes SQLite
// remove the log and the shared-memory file; the checkpoint before it keeps
// every write in the main file even when a connection is still open.
void close_store(std::unique_ptr<Connection> conn, std::shared_ptr<ReadPool> readers) {
  if (readers && !readers->close(kReadCloseLimit)) {
    log::error("vellix_core::db", "a read connection was still in use {} s after the store closed",
               kReadCloseLimit.count());
  }
  readers.reset();
  int rc =
      sqlite3_wal_checkpoint_v2(conn->getHandle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    log::error("vellix_core::db", "checkpointing the write-ahead log failed: {} ({})",
               sqlite3_errmsg(conn->getHandle()), rc);
  }
  conn.reset();
}

}  // namespace

void run_writer(std::shared_ptr<WriterQueue> queue, std::unique_ptr<Connection> conn,
                std::shared_ptr<ReadPool> readers) {
  while (true) {
    {
      auto job = queue->pop();
      if (!job) break;
      try {
        (*job)(*conn);
      } catch (const std::exception& e) {
        // Jobs report their own failures; anything that still escapes is a
        // fault of that job alone, and the writer goes on with the next one.
        log::error("vellix_core::db", "writer job failed: {}", error_chain(e));
      } catch (...) {
        log::error("vellix_core::db", "writer job failed");
      }
    }  // the job (and its reply) is released here
    end_open_transaction(*conn);
  }
  close_store(std::move(conn), std::move(readers));
}

// ---- Db --------------------------------------------------------------------

namespace {

// The store file and the files SQLite keeps beside it, private to the user
// whatever the umask: SQLite makes a new store file with the umask's mode
// and gives its write-ahead log and shared-memory file the store file's
// mode, so a store file made 0600 here keeps all three private. Files left
// by an earlier run with a looser mode are tightened. A name SQLite reads
// as a URI or an in-memory store is left to SQLite, as is any failure here:
// opening the store then reports it.
void make_store_files_private(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  const int fd = open_private_file(path, O_RDWR);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"-wal", "-shm"}) tighten_private_file(path + suffix);
}

}  // namespace

Db Db::open(const std::string& path, asio::thread_pool::executor_type blocking) {
  make_store_files_private(path);
  std::unique_ptr<Connection> writer;
  try {
    try {
      writer = open_connection(path, false);
    } catch (...) {
      // Opening or setting up the file failed: a damaged file ("file is not
      // a database"), a file system without write-ahead logging, no access.
      throw Error::with_context("open " + path, std::current_exception());
    }
    // Failures here name the path themselves.
    run_migrations(*writer);
  } catch (const std::exception& e) {
    log::error("vellix_core::db", "the store {} cannot be used: {}", path, error_chain(e));
    throw;
  }

  std::vector<std::unique_ptr<Connection>> readers;
  for (int i = 0; i < kReadConnections; ++i) {
    try {
      readers.push_back(open_connection(path, true));
    } catch (...) {
      // Opening or setting up the connection, as for the writer above.
      throw Error::with_context("open read conn", std::current_exception());
    }
  }
  auto pool = std::make_shared<ReadPool>(std::move(readers), blocking);

  auto queue = std::make_shared<WriterQueue>();
  auto thread = std::make_shared<WriterThread>();
  try {
    thread->thread = std::thread([queue, conn = std::move(writer), pool]() mutable {
      // Linux keeps at most 15 bytes of a thread name.
      pthread_setname_np(pthread_self(), "vellix-sqlite-w");
      run_writer(std::move(queue), std::move(conn), std::move(pool));
    });
    thread->id = thread->thread.get_id();
  } catch (...) {
    throw Error::with_context("spawn writer thread", std::current_exception());
  }
  // The queue is closed when the last handle goes, which ends the writer
  // thread (detached with the WriterThread) and with it the store.
  auto sender = std::make_shared<Sender>();
  sender->queue = queue;
  return Db(std::make_shared<State>(State{path, std::move(sender), std::move(pool), std::move(thread)}));
}

void Db::close() { state_->sender->queue->close(); }

void Db::shutdown() {
  state_->sender->queue->close();
  WriterThread& w = *state_->writer;
  if (w.id == std::this_thread::get_id()) {
    // Called from a job: the thread cannot wait for itself. It ends once
    // the queue is drained, as after close().
    log::error("vellix_core::db", "store shutdown called on the writer thread; not waiting for it");
    return;
  }
  std::lock_guard g(w.mu);
  if (w.thread.joinable()) w.thread.join();
}

}  // namespace vellix::db
