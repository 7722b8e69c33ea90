#pragma once
// From a task on the runtime to the window's thread and back. GTK and WebKit
// are used from the main thread only; a command task that needs them (a
// dialog, the system's link handler) hands the work to the main loop and
// waits without blocking its worker.
//
// Work is queued as an idle source of the default main context, never run
// in place, even when no loop is running yet. A queued piece of work that
// the main loop drops unrun (the window's loop has ended) fails its waiter
// with "The window is closed.".

#include <glib.h>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "runtime/completion.hpp"
#include "runtime/runtime.hpp"

namespace vellix::desktop {

inline constexpr char kWindowClosed[] = "The window is closed.";

// Queues `fn` on the main loop; it runs there once, or is destroyed unrun
// when the loop's context drops it. Callable from any thread.
template <class F>
void post_to_main(F fn) {
  auto* heap = new F(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<F*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<F*>(p); });
}

// The answer of work begun on the main thread, given once from the main
// thread (a dialog's response, say). When every copy is gone unanswered,
// the waiter fails with kWindowClosed.
template <class T>
class MainReply {
 public:
  // Later answers after the first are dropped.
  void value(T v) {
    if (state_->done) state_->done.complete(nullptr, std::move(v));
  }
  void fail(std::exception_ptr e) {
    if (state_->done) state_->done.complete(std::move(e), T{});
  }
  bool answered() const { return !state_->done; }

 private:
  template <class U, class Start>
  friend awaitable<U> main_thread_call(Start start);

  struct State {
    Completion<T> done;
    explicit State(Completion<T> c) : done(std::move(c)) {}
    ~State() {
      if (done) done.complete(std::make_exception_ptr(Error(kWindowClosed)), T{});
    }
  };
  explicit MainReply(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs start(reply) on the main thread and waits until the reply is given.
// T must be default-constructible.
template <class T, class Start>
awaitable<T> main_thread_call(Start start) {
  auto init = [start = std::move(start)](auto handler) mutable {
    auto state = std::make_shared<typename MainReply<T>::State>(Completion<T>(std::move(handler)));
    post_to_main([start = std::move(start), reply = MainReply<T>(std::move(state))]() mutable {
      start(std::move(reply));
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, T)>(
      std::move(init), asio::use_awaitable);
}

// Runs fn() on the main thread and gives its result (or its exception).
template <class F>
auto on_main_thread(F fn) -> awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto start = [fn = std::move(fn)](MainReply<bool> reply) mutable {
      try {
        fn();
        reply.value(true);
      } catch (...) {
        reply.fail(std::current_exception());
      }
    };
    co_await main_thread_call<bool>(std::move(start));
  } else {
    auto start = [fn = std::move(fn)](MainReply<R> reply) mutable {
      try {
        reply.value(fn());
      } catch (...) {
        reply.fail(std::current_exception());
      }
    };
    co_return co_await main_thread_call<R>(std::move(start));
  }
}

}  // namespace vellix::desktop
