#include "db/engine.hpp"

#include <pthread.h>

#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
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

ReadPool::Lease ReadPool::checkout() {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return !conns_.empty(); });
  auto conn = std::move(conns_.back());
  conns_.pop_back();
  return Lease(this, std::move(conn));
}

void ReadPool::checkin(std::unique_ptr<SQLite::Database> conn) {
  {
    std::lock_guard g(mu_);
    conns_.push_back(std::move(conn));
  }
  cv_.notify_one();
}

std::size_t ReadPool::available() const {
  std::lock_guard g(mu_);
  return conns_.size();
}

// ---- writer thread ---------------------------------------------------------

void run_writer(std::shared_ptr<WriterQueue> queue, std::unique_ptr<SQLite::Database> conn) {
  while (auto job = queue->pop()) {
    try {
      (*job)(*conn);
    } catch (const std::exception& e) {
      // Jobs report their own failures; anything that still escapes is a
      // fault of that job alone, and the writer goes on with the next one.
      log::error("vellix_core::db", "writer job failed: {}", error_chain(e));
    } catch (...) {
      log::error("vellix_core::db", "writer job failed");
    }
  }
  conn.reset();
}

// ---- Db --------------------------------------------------------------------

Db Db::open(const std::string& path, asio::thread_pool::executor_type blocking) {
  std::unique_ptr<SQLite::Database> writer;
  try {
    writer = open_connection(path, false);
  } catch (const OpenError&) {
    throw Error::with_context("open " + path, std::current_exception());
  }
  run_migrations(*writer);

  auto queue = std::make_shared<WriterQueue>();
  try {
    std::thread t([queue, conn = std::move(writer)]() mutable {
      // Linux keeps at most 15 bytes of a thread name.
      pthread_setname_np(pthread_self(), "vellix-sqlite-w");
      run_writer(std::move(queue), std::move(conn));
    });
    t.detach();
  } catch (...) {
    throw Error::with_context("spawn writer thread", std::current_exception());
  }
  // From here on a failure closes the queue, which ends the writer thread.
  auto sender = std::make_shared<Sender>();
  sender->queue = queue;

  std::vector<std::unique_ptr<SQLite::Database>> readers;
  for (int i = 0; i < kReadConnections; ++i) {
    try {
      readers.push_back(open_connection(path, true));
    } catch (const OpenError&) {
      throw Error::with_context("open read conn", std::current_exception());
    }
  }
  auto state = std::make_shared<State>(State{path, std::move(sender),
                                             std::make_shared<ReadPool>(std::move(readers)), blocking});
  return Db(std::move(state));
}

void Db::close() { state_->sender->queue->close(); }

}  // namespace vellix::db
