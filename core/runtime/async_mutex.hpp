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
#include <deque>
#include <mutex>
#include <utility>

#include "runtime/completion.hpp"

namespace vellix {

class AsyncMutex {
 public:
  // Holds the permit until released or destroyed. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the permit. A free permit is taken without suspending.
  boost::asio::awaitable<Guard> lock();
  // Takes the permit when it is free; an empty guard otherwise.
  Guard try_lock();

 private:
  void unlock();

  std::mutex mu_;
  bool held_ = false;  // stays set while the permit passes from one holder to the next
  std::deque<Completion<Guard>> waiters_;
};

}  // namespace vellix
