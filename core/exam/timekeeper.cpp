#include "exam/timekeeper.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "db/sessions.hpp"
#include "exam/session.hpp"
#include "exam/submit.hpp"
#include "runtime/async_mutex.hpp"
#include "state/app.hpp"

namespace vellix::exam {
namespace {

constexpr std::string_view kLog = "vellix_core::timekeeper";

}  // namespace

awaitable<void> timekeeper_tick(std::shared_ptr<App> app) {
  // A reset is under way: nothing is submitted or written behind it. The
  // next tick after it looks again.
  Door::Pass pass = app->door.try_enter();
  if (!pass.owns()) {
    log::debug(kLog, "timekeeper: a reset is under way; tick skipped");
    co_return;
  }
  const auto timers = app->timer_entries();
  const auto taken = app->monotonic().now();

  std::vector<db::SessionClock> clocks;
  if (!timers.empty()) {
    std::vector<std::string> ids;
    ids.reserve(timers.size());
    for (const auto& entry : timers) ids.push_back(entry.first);
    try {
      clocks = co_await db::session_clocks(app->db, std::move(ids));
    } catch (const std::exception& e) {
      // The rest of the tick, learners included, waits for the next one.
      log::warn(kLog, "timekeeper: {}", e.what());
      co_return;
    }
  }
  std::unordered_map<std::string_view, const db::SessionClock*> rows;
  rows.reserve(clocks.size());
  for (const auto& c : clocks) rows.emplace(c.id, &c);

  std::vector<std::pair<std::string, SessionTimer>> to_write;
  to_write.reserve(timers.size());
  for (const auto& [id, timer] : timers) {
    auto it = rows.find(id);
    if (it == rows.end() || it->second->status != kInProgress) {
      // Deleted, or finished by some other path: no longer timed.
      app->timer_stop(id);
      continue;
    }
    if (timer.seconds_at(taken) >= static_cast<double>(it->second->durationSec)) {
      log::info(kLog, "time up for {}; submitting", id);
      try {
        // Takes the session's lock and looks at the row again under it, so a
        // submission by the candidate meanwhile is not doubled.
        co_await submit_session(app, id, true);
      } catch (const std::exception& e) {
        log::warn(kLog, "auto-submit {}: {}", id, e.what());
      }
      continue;
    }
    to_write.emplace_back(id, timer);
  }
  // In small batches, one after another, so answers and moves queued on the
  // writer meanwhile wait for one batch at most, not for the whole tick.
  // Each batch writes what its timers measure as it is written, not what
  // they measured when the tick began: an answer or a move stored since
  // then (the auto-submissions above can take a while) wrote a later time,
  // which an older reading would take back.
  constexpr std::size_t kBatch = 50;
  for (std::size_t at = 0; at < to_write.size(); at += kBatch) {
    const std::size_t end = std::min(to_write.size(), at + kBatch);
    std::vector<std::string> ids;
    std::unordered_map<std::string, SessionTimer> batch;
    ids.reserve(end - at);
    batch.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) {
      ids.push_back(to_write[i].first);
      batch.emplace(to_write[i].first, to_write[i].second);
    }
    auto measure = [batch = std::move(batch), clock = app->monotonic_ptr()](const std::string& id) {
      return batch.at(id).seconds_at(clock->now());
    };
    try {
      co_await db::set_times_used(app->db, std::move(ids), std::move(measure));
    } catch (const std::exception&) {
      // The next tick writes a later value.
    }
  }

  const SysTime cutoff = app->clock().now() - kLearnerIdleLimit;
  app->drop_learners_seen_by(cutoff);
}

std::chrono::steady_clock::time_point next_tick_after(std::chrono::steady_clock::time_point origin,
                                                      std::chrono::steady_clock::time_point now,
                                                      std::chrono::steady_clock::duration interval) {
  if (now < origin) return origin;
  const auto passed = (now - origin) / interval;  // whole intervals gone by
  return origin + (passed + 1) * interval;
}

struct Timekeeper::State {
  State(asio::any_io_executor ex, std::shared_ptr<App> a, std::chrono::steady_clock::duration i)
      : app(std::move(a)), strand(asio::make_strand(ex)), timer(strand), interval(i) {}
  std::shared_ptr<App> app;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::chrono::steady_clock::duration interval;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> ticks{0};
  // Held by the task for as long as it runs; stop() waits for it.
  AsyncMutex running;
};

namespace {

awaitable<void> run_timekeeper(std::shared_ptr<Timekeeper::State> s, AsyncMutex::Guard running);

}  // namespace

Timekeeper Timekeeper::start(asio::any_io_executor executor, std::shared_ptr<App> app,
                             std::chrono::steady_clock::duration interval) {
  auto state = std::make_shared<State>(std::move(executor), std::move(app), interval);
  AsyncMutex::Guard running = state->running.try_lock();
  auto task = run_timekeeper(state, std::move(running));
  asio::co_spawn(state->strand, std::move(task), [](std::exception_ptr e) {
    if (e) log::error(kLog, "timekeeper ended: {}", error_chain(e));
  });
  return Timekeeper(std::move(state));
}

awaitable<void> Timekeeper::stop() const {
  auto s = state_;
  s->stopping = true;
  // On the task's strand, so it cannot fall between the task's look at the
  // flag and the start of its wait.
  asio::post(s->strand, [s] { s->timer.cancel(); });
  auto ended = co_await s->running.lock();
}

std::uint64_t Timekeeper::ticks() const { return state_->ticks.load(); }

namespace {

awaitable<void> run_timekeeper(std::shared_ptr<Timekeeper::State> s, AsyncMutex::Guard running) {
  // The grid is laid on App's monotonic clock, the one session timers use,
  // so a test that moves that clock moves the ticks too.
  const MonotonicClock& clock = s->app->monotonic();
  const auto origin = clock.now();
  while (!s->stopping) {
    try {
      co_await timekeeper_tick(s->app);
    } catch (const std::exception& e) {
      // A tick never ends the task.
      log::warn(kLog, "timekeeper: {}", e.what());
    }
    ++s->ticks;
    if (s->stopping) break;
    const auto now = clock.now();
    s->timer.expires_after(next_tick_after(origin, now, s->interval) - now);
    boost::system::error_code ec;
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  running.release();
}

}  // namespace

}  // namespace vellix::exam
