#pragma once
// An async mutex with one permit: lock() suspends the calling coroutine
// (never a thread) until the permit is free. Waiters are served in order.
//
// The permit travels inside the wake-up of the next waiter, held by a Guard.
// When that wake-up is destroyed without running (the runtime was stopped
// and is being torn down, or had already gone when the permit was let go),
// the Guard goes with it and releases the permit on: to the waiter after it,
// or back to free. A stopped runtime so never leaves the mutex held by a
// task that no longer exists.
//
// Thread-safety: every member may be called from any thread. Guards may be
// released on any thread, but never after the mutex itself is gone.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "runtime/completion.hpp"
#include "runtime/release_handle.hpp"

namespace vellix {

class AsyncMutex {
  void unlock();

 public:
  // Holds the permit until released or destroyed. Move-only.
  using Guard = ReleaseHandle<AsyncMutex, &AsyncMutex::unlock>;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the permit. A free permit is taken without suspending.
  boost::asio::awaitable<Guard> lock();
  // Takes the permit when it is free; an empty guard otherwise.
  Guard try_lock();
  // Tasks waiting for the permit right now.
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  bool held_ = false;  // stays set while the permit passes from one holder to the next
  std::deque<Completion<Guard>> waiters_;
};

}  // namespace vellix
