/*
 * Implements the counting semaphore around a shared State, so a Permit keeps that state alive by
 * itself and can be released after the semaphore is gone. acquire() takes a free permit at once,
 * or parks a Completion in the waiters queue. State::release hands a freed permit to the front
 * waiter instead of raising the free count.
 */
#include "runtime/async_semaphore.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>

namespace vellix {

// Releases any permit this one holds before taking the other's, so the old permit goes back
// instead of being dropped.
AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

void AsyncSemaphore::Permit::release() {
  if (!state_) return;
  auto state = std::move(state_);
  state->release(state);
}

// For example, 0 gives capacity 1 and one free permit.
AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : capacity_(std::max<std::size_t>(permits, 1)), state_(std::make_shared<State>()) {
  state_->free = capacity_;
}

boost::asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  if (Permit p = try_acquire(); p.owns()) co_return p;
  auto state = state_;
  // Checks free again under the lock, since a permit may have come back between the failed
  // try_acquire and here.
  auto init = [state](auto handler) {
    Completion<Permit> c(std::move(handler));
    std::unique_lock g(state->mu);
    if (state->free > 0) {
      --state->free;
      g.unlock();
      c.complete(nullptr, Permit(state));
      return;
    }
    state->waiters.push_back(std::move(c));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, Permit)>(
      std::move(init), boost::asio::use_awaitable);
}

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() {
  std::lock_guard g(state_->mu);
  if (state_->free == 0) return Permit();
  --state_->free;
  return Permit(state_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard g(state_->mu);
  return state_->free;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard g(state_->mu);
  return state_->waiters.size();
}

void AsyncSemaphore::State::release(std::shared_ptr<State> self) {
  Completion<Permit> next;
  {
    std::lock_guard g(mu);
    if (waiters.empty()) {
      ++free;
      return;
    }
    // The permit passes straight to the next waiter, inside its wake-up.
    next = std::move(waiters.front());
    waiters.pop_front();
  }
  next.complete(nullptr, Permit(std::move(self)));
}

}  // namespace vellix
