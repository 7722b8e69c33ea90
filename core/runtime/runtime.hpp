#pragma once
// The async runtime: one io_context run by worker threads for every task of
// the program, and a separate pool of threads for blocking work (store reads,
// child processes), so that no worker ever blocks. Cloud HTTP calls, which
// may hold a thread for minutes, run on a long-call pool of their own
// (runtime/long_calls.hpp), and Argon2 hashing on a hashing pool of its own
// (runtime/hashing_pool.hpp); both belong to the same io_context.
//
// Thread-safety: every member may be called from any thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/log.hpp"
#include "runtime/completion.hpp"
#include "runtime/unique_function.hpp"

namespace vellix {

namespace asio = boost::asio;
template <class T>
using awaitable = boost::asio::awaitable<T>;

class Runtime {
 public:
  // `workers` threads run the io_context; `blocking` threads form the
  // blocking pool. Zero picks a default from the machine's cores.
  explicit Runtime(unsigned workers = 0, unsigned blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context::executor_type executor() { return io_.get_executor(); }
  asio::thread_pool::executor_type blocking_executor() { return blocking_.get_executor(); }

  // Starts a detached task. An exception that escapes it is logged under
  // `target` at error level and otherwise dropped.
  void spawn(awaitable<void> task, std::string target = "vellix_core");

  // The same for a function giving the task. The function object is kept
  // alive for as long as the task runs, so a capturing lambda is safe here
  // (unlike calling the lambda first: its captures would die with it).
  template <class F>
    requires std::is_invocable_r_v<awaitable<void>, F&>
  void spawn(F fn, std::string target = "vellix_core") {
    asio::co_spawn(io_, std::move(fn), [target = std::move(target)](std::exception_ptr e) {
      if (e) log::error(target, "task failed: {}", error_chain(e));
    });
  }

  // Runs a task to completion from a thread that is not a worker (set-up,
  // tests, tools) and gives its result or throws its error.
  template <class T>
  T block_on(awaitable<T> task) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    return fut.get();
  }

  template <class F>
    requires std::is_invocable_v<F&>
  auto block_on(F fn) -> typename std::invoke_result_t<F&>::value_type {
    auto fut = asio::co_spawn(io_, std::move(fn), asio::use_future);
    return fut.get();
  }

  // Stops the workers, the blocking pool, the long-call pool and the
  // hashing pool and joins their threads.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

// The processor cores this process may run on (its CPU affinity, so a
// process pinned to two cores gets 2); the machine's count when that cannot
// be read; at least 1.
unsigned usable_cores();

namespace detail {
template <class R>
using BlockingValue = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
}

// Runs `f` on a blocking-pool thread and awaits its result. When the task is
// dropped without running (the pool was stopped), the wait fails with
// "{join_error_prefix}blocking task was cancelled".
template <class Executor, class F>
auto run_blocking(Executor pool, F f, std::string join_error_prefix = "blocking task join error: ")
    -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using V = detail::BlockingValue<R>;

  // Completes the waiter from its destructor when the task never ran.
  struct Task {
    F fn;
    Completion<V> done;
    std::string prefix;
    Task(F f, Completion<V> c, std::string p) : fn(std::move(f)), done(std::move(c)), prefix(std::move(p)) {}
    Task(Task&&) = default;
    ~Task() {
      if (done) done.complete(std::make_exception_ptr(Error(prefix + "blocking task was cancelled")), V{});
    }
    void operator()() {
      std::exception_ptr e;
      V v{};
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          v = fn();
        }
      } catch (...) {
        e = std::current_exception();
      }
      done.complete(std::move(e), std::move(v));
    }
  };

  auto init = [pool, f = std::move(f), prefix = std::move(join_error_prefix)](auto handler) mutable {
    Completion<V> c(std::move(handler));
    asio::post(pool, Task(std::move(f), std::move(c), std::move(prefix)));
  };
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, V)>(
        std::move(init), asio::use_awaitable);
  } else {
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, V)>(
        std::move(init), asio::use_awaitable);
  }
}

}  // namespace vellix
