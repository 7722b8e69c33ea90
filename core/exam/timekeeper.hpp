#pragma once
// The timekeeper: one background task that keeps the clock of running exams
// whether or not any front end is open. Every tick it copies each timed
// session's seconds used (App's timer table) into the store, submits a
// session whose time is up (automatic flag set), stops timing sessions that
// ended or vanished, and drops signed-in learners not seen for 600 seconds.
//
// Ticks fall on a 5-second grid of App's monotonic clock from the moment the
// task starts: the first at once, each later one at the next grid point
// after the previous tick ended (the task waits from that moment to the
// point), so a slow tick or a stalled runtime skips grid points instead of
// catching up with a burst. Ticks never overlap.
//
// Thread-safety: a Timekeeper handle may be copied and used from any thread.

#include <chrono>
#include <memory>

#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::exam {

inline constexpr std::chrono::seconds kTickInterval{5};
inline constexpr std::chrono::seconds kLearnerIdleLimit{600};

// One tick, run to its end inside App's door; while the door is closed (a
// reset runs) the tick does nothing:
//   1. a snapshot of the timer table;
//   2. the status and allowance of every timed session, read at once (a read
//      error is logged as "timekeeper: {}" and ends the tick, learners
//      included); a session without a row or no longer in progress stops
//      being timed; one whose seconds used (at the snapshot) reached its
//      allowance is logged "time up for {}; submitting" and submitted (an
//      error is logged as "auto-submit {}: {}"); the others' seconds used
//      are written in store jobs of up to 50 sessions, each writing what the
//      timers measure as it runs (an error of that write is dropped: the
//      next tick writes a later value);
//   3. learners last seen at or before now - 600 s (App's wall clock) are
//      dropped.
awaitable<void> timekeeper_tick(std::shared_ptr<App> app);

// The grid point after `now`: origin + k * interval for the smallest k with
// that point later than `now`.
std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point origin,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::duration interval);

class Timekeeper {
 public:
  // Starts the task on `executor` with its first tick at once.
  static Timekeeper start(asio::any_io_executor executor, std::shared_ptr<App> app,
                          std::chrono::steady_clock::duration interval = kTickInterval);

  // No tick starts after this; a tick under way runs to its end, and the
  // wait ends when the task has ended. Safe to call more than once.
  awaitable<void> stop() const;

  // Ticks completed so far.
  std::uint64_t ticks() const;

  struct State;  // the task's own

 private:
  explicit Timekeeper(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vellix::exam
