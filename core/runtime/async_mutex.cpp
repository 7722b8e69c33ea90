#include "runtime/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace vellix {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (Guard g = try_lock(); g.owns()) co_return g;
  auto init = [this](auto handler) {
    Completion<Guard> c(std::move(handler));
    std::unique_lock g(mu_);
    if (!held_) {
      held_ = true;
      g.unlock();
      c.complete(nullptr, Guard(this));
      return;
    }
    waiters_.push_back(std::move(c));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, Guard)>(std::move(init),
                                                                                  boost::asio::use_awaitable);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard g(mu_);
  if (held_) return Guard();
  held_ = true;
  return Guard(this);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard g(mu_);
  return waiters_.size();
}

void AsyncMutex::unlock() {
  Completion<Guard> next;
  {
    std::lock_guard g(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // The permit passes straight to the next waiter, inside its wake-up: if
  // that wake-up never runs, the guard is destroyed with it and lets go.
  next.complete(nullptr, Guard(this));
}

}  // namespace vellix
