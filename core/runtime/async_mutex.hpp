#pragma once
// An async mutex with one permit: lock() suspends the calling coroutine
// (never a thread) until the permit is free. Waiters are served in order.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <mutex>

#include "runtime/completion.hpp"

namespace vellix {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns() const { return m_ != nullptr; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // Takes the permit when it is free; an empty guard otherwise.
  Guard try_lock();

 private:
  void unlock();

  std::mutex mu_;
  bool held_ = false;
  std::deque<Completion<>> waiters_;
};

}  // namespace vellix
