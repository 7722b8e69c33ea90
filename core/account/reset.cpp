#include "account/reset.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "runtime/async_mutex.hpp"
#include "state/app.hpp"
#include "sync/check_in.hpp"

namespace vellix::account {

namespace {

constexpr char kTarget[] = "vellix_core::app";
constexpr std::string_view kStillRunningSignOut =
    "Work still running did not finish in time, so you were not signed out. Try again.";
constexpr std::string_view kStillRunningStop =
    "Work still running did not finish in time, so the centre was not stopped. Try again.";

// In this order; see clear_local_tables.
constexpr const char* kLocalTableDeletes[] = {
    "DELETE FROM Setting WHERE key NOT IN ('apiEndpoint', 'theme')",
    "DELETE FROM Seat",
    "DELETE FROM Session",
    "DELETE FROM UsageLog",
    "DELETE FROM Activity",
};

}  // namespace

awaitable<void> clear_remote_exams(db::Db db) {
  auto job = [](db::Connection& conn) { conn.prepare("DELETE FROM RemoteExam")->exec(); };
  co_await db.write(std::move(job));
}

awaitable<void> clear_local_tables(db::Db db) {
  auto job = [](db::Connection& conn) {
    for (const char* sql : kLocalTableDeletes) conn.prepare(sql)->exec();
  };
  co_await db.write(std::move(job));
}

awaitable<Door::Closed> close_door(std::shared_ptr<App> app, App::ResetKind kind) {
  Door::Closed closed = co_await app->door.close(app->reset_wait_limit);
  if (!closed.owns()) {
    log::warn(kTarget, "reset: {} still inside the door after {} ms; nothing changed", app->door.inside(),
              app->reset_wait_limit.count());
    throw Error(std::string(kind == App::ResetKind::centre_stop ? kStillRunningStop : kStillRunningSignOut));
  }
  co_return closed;
}

awaitable<void> truncate_write_ahead_log(db::Db db) {
  auto job = [](db::Connection& conn) {
    try {
      // One row: busy, frames in the log, frames checkpointed.
      auto st = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
      if (st->executeStep() && st->getColumn(0).getInt() != 0) {
        log::warn(kTarget, "the write-ahead log could not be truncated: the store is busy");
      }
    } catch (const std::exception& e) {
      log::warn(kTarget, "the write-ahead log could not be truncated: {}", e.what());
    }
  };
  co_await db.write(std::move(job));
}

awaitable<void> reset_local_data(std::shared_ptr<App> app) {
  co_await reset_local_data(std::move(app), nullptr, App::ResetKind::sign_out);
}

namespace {

// Holds App's cloud cancel raised until released or destroyed.
class CancelRaised {
 public:
  explicit CancelRaised(App& app) : app_(&app) { app.raise_cloud_cancel(); }
  CancelRaised(const CancelRaised&) = delete;
  CancelRaised& operator=(const CancelRaised&) = delete;
  ~CancelRaised() { release(); }
  void release() {
    if (app_) std::exchange(app_, nullptr)->lower_cloud_cancel();
  }

 private:
  App* app_;
};

}  // namespace

awaitable<void> reset_local_data(std::shared_ptr<App> app, ResetCheck check, App::ResetKind kind) {
  // Work cut short below waits for this lock to learn how the reset ended.
  AsyncMutex::Guard resetting = co_await app->reset_lock.lock();
  app->note_reset_kind(kind);
  // Calls to the cloud under way end now (an assignment, a check-in holding
  // the check-in lock, a set-up): nothing below, nor any learner behind the
  // closed door, waits for them. Once the lock is held no check-in runs,
  // and the check of a centre stop may call the cloud again.
  CancelRaised cancel(*app);
  Door::Closed closed = co_await close_door(app, kind);
  AsyncMutex::Guard check_in = co_await app->check_in_lock.lock();
  cancel.release();
  if (check) co_await check(app);
  // From here on, work that began before this reset writes nothing more.
  app->count_reset();
  // No check-in holds counts taken before (the lock is held), and no give
  // or spelling request of before writes any more: the counts start anew.
  app->clear_seat_write_counts();

  for (const auto& [session_id, used] : app->timer_snapshot()) app->timer_stop(session_id);
  app->clear_learners();
  co_await clear_remote_exams(app->db);
  app->set_cloud_token(std::nullopt);
  app->unlocked = false;
  co_await clear_local_tables(app->db);
  app->clear_open_packs();
  co_await truncate_write_ahead_log(app->db);
}

awaitable<sync::CheckInSummary> check_in_unless_reset(std::shared_ptr<App> app, std::uint64_t seen) {
  if (app->reset_count() != seen) throw ResetCameBetween();
  std::optional<sync::CheckInSummary> summary;
  std::exception_ptr failed;
  try {
    summary = co_await sync::run_check_in(app);
  } catch (...) {
    failed = std::current_exception();
  }
  // A reset that has closed the door by now (waiting for the check-in's
  // lock) is waited for and counted.
  { Door::Pass pass = co_await enter_unless_reset(app, seen); }
  if (failed) std::rethrow_exception(failed);
  co_return std::move(*summary);
}

}  // namespace vellix::account
