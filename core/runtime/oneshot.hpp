/*
 * A sender and a receiver made by oneshot() share one OneShotState. Only the first finish() takes
 * effect, and later ones return at once. An outcome that arrives before wait() is stored in error
 * and value, and wait() hands it out when it starts. A wait() that comes first parks its
 * completion in waiter, and finish() completes it directly.
 */
#pragma once
// A one-shot reply: carries exactly one outcome (a value or an error) from a
// producer on any thread to one coroutine awaiting it. A sender destroyed
// without sending delivers the "dropped" error given at creation.

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>

#include "base/error.hpp"
#include "runtime/completion.hpp"

namespace vellix {

namespace detail {
// Maps void to std::monostate, so one completion signature void(std::exception_ptr, V) serves both
// cases.
template <class T>
using StoredValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct OneShotState {
  std::mutex mu;
  bool done = false;
  std::exception_ptr error;
  std::optional<StoredValue<T>> value;
  // Filled only when wait() starts before the outcome exists.
  Completion<StoredValue<T>> waiter;
  std::string dropped_text;

  void finish(std::exception_ptr e, std::optional<StoredValue<T>> v) {
    Completion<StoredValue<T>> w;
    {
      std::lock_guard g(mu);
      // Makes the first outcome final; a later finish, such as the dropped error, is ignored.
      if (done) return;
      done = true;
      if (!waiter) {
        error = std::move(e);
        value = std::move(v);
        return;
      }
      w = std::move(waiter);
    }
    // An error without a value is paired with a default-constructed value, which is discarded when
    // the awaiting coroutine throws the error.
    w.complete(std::move(e), v ? std::move(*v) : StoredValue<T>{});
  }
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  OneShotSender(const OneShotSender&) = delete;
  // A sender that still holds state_ here never sent or failed, so the receiver gets an Error
  // built from dropped_text.
  ~OneShotSender() {
    if (state_) state_->finish(std::make_exception_ptr(Error(state_->dropped_text)), std::nullopt);
  }

  template <class U = T>
  void send(U&& v) requires(!std::is_void_v<T>) {
    // Moving state_ out first empties the sender, so its destructor adds no dropped error.
    auto s = std::move(state_);
    s->finish(nullptr, std::forward<U>(v));
  }
  void send() requires(std::is_void_v<T>) {
    auto s = std::move(state_);
    s->finish(nullptr, std::monostate{});
  }
  void fail(std::exception_ptr e) {
    auto s = std::move(state_);
    s->finish(std::move(e), std::nullopt);
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

  // Awaits the outcome; throws the sender's error.
  boost::asio::awaitable<T> wait() {
    using V = detail::StoredValue<T>;
    // The lambda's copy keeps the state alive while its completion is parked in waiter.
    auto state = state_;
    auto init = [state](auto handler) {
      Completion<V> c(std::move(handler));
      std::unique_lock lock(state->mu);
      // The outcome is already stored, so it is delivered at once, outside the lock.
      if (state->done) {
        auto e = state->error;
        V v = state->value ? std::move(*state->value) : V{};
        lock.unlock();
        c.complete(e, std::move(v));
        return;
      }
      // finish() will complete this parked completion later.
      state->waiter = std::move(c);
    };
    if constexpr (std::is_void_v<T>) {
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, V)>(std::move(init),
                                                                        boost::asio::use_awaitable);
    } else {
      co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                     void(std::exception_ptr, V)>(
          std::move(init), boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// Makes a connected sender and receiver. `dropped_text` is the error the
// receiver gets when the sender is destroyed without an outcome.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot(std::string dropped_text) {
  // dropped_text is set before either end exists, so the sender's destructor always has it.
  auto s = std::make_shared<detail::OneShotState<T>>();
  s->dropped_text = std::move(dropped_text);
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace vellix
