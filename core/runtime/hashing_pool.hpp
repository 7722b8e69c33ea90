#pragma once
// Threads for memory-hungry hashing (Argon2 PIN hashes and checks, about
// 19 MiB and tens of milliseconds each), behind an async semaphore with one
// permit per usable core.
//
// A hash must not run on an async worker (it would stall every connection
// of that worker), and a burst of them (a class signing in at once, or
// someone guessing) must not multiply its memory. So at most `capacity()`
// run at once, each on a thread of this pool; callers beyond that wait as
// suspended coroutines, holding no thread and no hashing memory, and are
// served in order.
//
// The threads are the pool's own, not the blocking pool's: the C allocator
// keeps a thread's freed 19 MiB for that thread's next use, which, spread
// over the sixteen blocking threads, stays resident as some 300 MiB after a
// burst; on as many threads as permits it is that many times 19 MiB.
//
// Like the long-call pool, it is attached as an Asio service to the
// execution context that the calling coroutine runs on: made on first use,
// stopped by Runtime::stop() or at the latest when the context goes away.
//
//   bool ok = co_await run_hashing([pin, stored] { return verify_pin(pin, stored); });
//
// Thread-safety: run_hashing may be used from any coroutine at once.

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <type_traits>

#include "runtime/async_semaphore.hpp"
#include "runtime/runtime.hpp"

namespace vellix {

class HashingPool final : public asio::execution_context::service {
 public:
  using key_type = HashingPool;
  static asio::execution_context::id id;

  // usable_cores() permits and threads.
  explicit HashingPool(asio::execution_context& owner);
  ~HashingPool() override;

  // One is held by each hash while it runs.
  AsyncSemaphore& permits() { return permits_; }
  std::size_t capacity() const { return permits_.capacity(); }
  asio::thread_pool::executor_type executor() { return threads_.get_executor(); }

  // Drops hashes not started yet (their callers see "hashing join error:
  // blocking task was cancelled") and joins the threads. Safe to call more
  // than once.
  void stop();

 private:
  void shutdown() override { stop(); }

  AsyncSemaphore permits_;
  asio::thread_pool threads_;
};

// The hashing pool of `context`, made on first use.
HashingPool& hashing_pool(asio::execution_context& context);

// Stops the hashing pool of `context` when one was ever made.
void stop_hashing_pool(asio::execution_context& context);

// Takes a permit of the calling coroutine's hashing pool, runs f() on one
// of its threads and awaits its result or error.
template <class F>
auto run_hashing(F f) -> awaitable<std::invoke_result_t<F&>> {
  auto ex = co_await asio::this_coro::executor;
  HashingPool& pool = hashing_pool(asio::query(ex, asio::execution::context));
  AsyncSemaphore::Permit permit = co_await pool.permits().acquire();
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    co_await run_blocking(pool.executor(), std::move(f), "hashing join error: ");
  } else {
    co_return co_await run_blocking(pool.executor(), std::move(f), "hashing join error: ");
  }
}

}  // namespace vellix
