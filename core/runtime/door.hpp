#pragma once
// A door for work that writes: each piece of work holds a Pass from its
// first step to its end, and whoever must change the ground under that work
// (a reset) closes the door, waits for those inside to leave, does its job
// and opens the door again. While the door is closed no new Pass is given:
// try_enter() is refused at once, enter() waits for the door to open.
//
// Closes may overlap (two resets at once): the door opens when the last of
// them lets go. A close that waits counts as closed from its first moment,
// so nobody new gets in while it waits.
//
// A Pass or Closed travelling inside a wake-up that is destroyed without
// running (a runtime being torn down) lets go with it, so a stopped runtime
// never leaves the door held.
//
// Thread-safety: every member may be called from any thread. Passes and
// Closed handles may be released on any thread, but never after the door
// itself is gone.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/completion.hpp"
#include "runtime/release_handle.hpp"

namespace vellix {

class Door {
  void leave();
  void open();

 public:
  // One piece of work inside; it leaves when released or destroyed.
  using Pass = ReleaseHandle<Door, &Door::leave>;
  // One close in force; the door opens when the last one is released or
  // destroyed. An empty one is the handle of a close that gave up waiting.
  using Closed = ReleaseHandle<Door, &Door::open>;

  Door() = default;
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // A Pass while the door is open; an empty one while it is closed.
  Pass try_enter();
  // A Pass, waiting while the door is closed. Waiters get in, all together,
  // when it opens.
  boost::asio::awaitable<Pass> enter();

  // Closes the door and waits until nobody is inside, for at most `limit`.
  // Gives the handle that keeps it closed; when `limit` passes first, this
  // close is withdrawn (the door opens again unless another close holds it)
  // and the handle given is empty.
  boost::asio::awaitable<Closed> close(std::chrono::steady_clock::duration limit);

  // Work inside right now.
  std::size_t inside() const;
  // Whether a close is in force or waiting right now.
  bool is_closed() const;

 private:
  // A close waiting for the last one inside, or for its time limit:
  // whichever comes first ends the wait.
  struct Emptied {
    std::mutex mu;
    bool done = false;
    bool emptied = false;
    Completion<bool> waiter;  // set once the closer waits
    void finish(bool everyone_left);
  };

  mutable std::mutex mu_;
  std::size_t inside_ = 0;
  std::size_t closes_ = 0;  // closes in force or waiting
  std::deque<Completion<Pass>> entering_;
  std::vector<std::shared_ptr<Emptied>> emptied_;
};

}  // namespace vellix
