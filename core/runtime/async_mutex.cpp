#include "runtime/async_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace vellix {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto init = [this](auto handler) {
    Completion<> c(std::move(handler));
    std::unique_lock g(mu_);
    if (!held_) {
      held_ = true;
      g.unlock();
      c.complete(nullptr);
      return;
    }
    waiters_.push_back(std::move(c));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(init), boost::asio::use_awaitable);
  co_return Guard(this);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard g(mu_);
  if (held_) return Guard();
  held_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  Completion<> next;
  {
    std::lock_guard g(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The permit passes straight to the next waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next.complete(nullptr);
}

}  // namespace vellix
