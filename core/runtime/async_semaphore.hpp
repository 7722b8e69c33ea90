#pragma once
// An async counting semaphore: acquire() suspends the calling coroutine
// (never a thread) until one of a fixed number of permits is free. Waiters
// are served in order. It bounds how many of one kind of costly job (an
// Argon2 hash of about 19 MiB, say) run at once; the others wait in line,
// parking no thread.
//
// A freed permit travels inside the wake-up of the next waiter. When that
// wake-up is destroyed without running (the runtime was stopped and is
// being torn down), the permit is released on and reaches the waiter after
// it, so a stopped runtime leaves no task waiting for ever and no permit
// lost.
//
// Thread-safety: every member may be called from any thread. Permits may be
// released on any thread, also after the semaphore itself is gone.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/completion.hpp"

namespace vellix {

class AsyncSemaphore {
  struct State;

 public:
  // Holds one permit until released or destroyed. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
    Permit& operator=(Permit&& o) noexcept;
    ~Permit() { release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    void release();
    bool owns() const { return state_ != nullptr; }

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // `permits` of at least 1 (0 is taken as 1).
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit. A free permit is taken without suspending.
  boost::asio::awaitable<Permit> acquire();
  // Takes a permit when one is free; an empty permit otherwise.
  Permit try_acquire();

  std::size_t capacity() const { return capacity_; }
  // Permits free right now.
  std::size_t available() const;
  // Tasks waiting for a permit right now.
  std::size_t waiting() const;

 private:
  struct State {
    std::mutex mu;
    std::size_t free = 0;  // never above zero while someone waits
    std::deque<Completion<Permit>> waiters;
    void release(std::shared_ptr<State> self);
  };

  std::size_t capacity_;
  std::shared_ptr<State> state_;
};

}  // namespace vellix
