#pragma once
// Threads for calls that may hold their thread for minutes (an HTTP request
// to the cloud may take 240 s). They are kept apart from the blocking pool,
// whose threads the store reads need, so hung cloud calls never starve a
// read.
//
// The pool is attached, as an Asio service, to the execution context that
// the calling coroutine runs on (the Runtime's io_context): it is made on
// first use and stopped by Runtime::stop(), or at the latest when the
// context goes away. Stopping sets the `stopping` flag that every running
// call receives; a call that can end early (curl's progress callback does)
// should return soon after it is set.
//
//   std::string body = co_await run_long_call([url](const std::atomic<bool>& stopping) {
//     return fetch(url, stopping);  // blocking
//   });
//
// Thread-safety: run_long_call may be used from any coroutine at once.

#include <atomic>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace vellix {

class LongCallPool final : public asio::execution_context::service {
 public:
  // A 17th call made while 16 run waits for a free thread.
  static constexpr unsigned kThreads = 16;

  using key_type = LongCallPool;
  static asio::execution_context::id id;

  explicit LongCallPool(asio::execution_context& owner);
  ~LongCallPool() override;

  asio::thread_pool::executor_type executor() { return threads_.get_executor(); }
  std::shared_ptr<const std::atomic<bool>> stopping() const { return stopping_; }

  // Sets the flag, drops queued calls (their waiters see "... was cancelled")
  // and joins the threads. Safe to call more than once.
  void stop();

 private:
  void shutdown() override { stop(); }

  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  asio::thread_pool threads_;
};

// Stops the long-call pool of `context` when one was ever made.
void stop_long_calls(asio::execution_context& context);

// Runs f(stopping) on a thread of the long-call pool that belongs to the
// calling coroutine's execution context and awaits its result or error.
template <class F>
auto run_long_call(F f) -> awaitable<std::invoke_result_t<F&, const std::atomic<bool>&>> {
  using R = std::invoke_result_t<F&, const std::atomic<bool>&>;
  auto ex = co_await asio::this_coro::executor;
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  LongCallPool& pool = asio::use_service<LongCallPool>(context);
  auto task = [f = std::move(f), stopping = pool.stopping()]() mutable -> R { return f(*stopping); };
  if constexpr (std::is_void_v<R>) {
    co_await run_blocking(pool.executor(), std::move(task), "long call join error: ");
  } else {
    co_return co_await run_blocking(pool.executor(), std::move(task), "long call join error: ");
  }
}

}  // namespace vellix
