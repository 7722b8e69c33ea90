/*
 * Assembles AppStatus one awaited read after another. The stored mode decides which parts are
 * filled: the centre status, the set-up flag and the learner exams in centre mode, and the running
 * desktop exam in personal mode. Then come App's flags, the machine label from the blocking pool
 * and the endpoint in use. serialize_app_status turns the finished snapshot into JSON text.
 */
#include "account/status.hpp"

#include "base/platform.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "cloud/device.hpp"
#include "db/sessions.hpp"
#include "commands/network_commands.hpp"
#include "db/settings.hpp"
#include "exam/session.hpp"
#include "exam/start.hpp"
#include "records/json_form.hpp"
#include "state/app.hpp"

namespace vellix::account {

namespace {
constexpr char kTarget[] = "vellix_core::app";
}  // namespace

awaitable<AppStatus> build_status(std::shared_ptr<App> app, BlockingExecutor blocking) {
  AppStatus status;

  std::optional<std::string> mode = co_await db::get_setting(app->db, db::setting::kMode);
  status.mode = mode ? std::move(*mode) : std::string(kNoMode);
  const bool centre_mode = status.mode == kCentreMode;
  const bool personal_mode = status.mode == kPersonalMode;

  status.me = co_await db::get_json_setting<records::Me>(app->db, db::setting::kMe);

  if (centre_mode) status.centre = co_await commands::centre_status(app, blocking);

  std::optional<std::string> lock_on = co_await db::get_setting(app->db, db::setting::kLockOn);
  if (db::flag_is_set(lock_on)) {
    std::optional<std::string> hash = co_await db::get_setting(app->db, db::setting::kAdminPinHash);
    // Both are needed: a lockOn of "1" with no PIN hash stored shows no admin lock.
    status.adminLockOn = hash.has_value();
  }

  if (centre_mode) {
    std::optional<std::string> setup = co_await db::get_setting(app->db, db::setting::kSetupDone);
    status.setupDone = db::flag_is_set(setup);
  } else {
    // Outside centre mode no set-up step exists, so personal counts as done and "none" or any
    // other mode as not done.
    status.setupDone = personal_mode;
  }

  if (personal_mode) {
    std::optional<db::Session> running =
        co_await db::active_session(app->db, std::string(exam::kDesktopSurface), std::nullopt);
    if (running) {
      // The id and the time used are copied before the session is moved into session_status, so
      // the warning and the timer can still use them.
      const std::string id = running->id;
      const double used = running->timeUsedSec;
      try {
        status.examInProgress = co_await exam::session_status(app, std::move(*running));
      } catch (const std::exception& e) {
        log::warn(kTarget, "the running exam {} cannot be read; shown as none: {}", id, error_chain(e));
      }
      // The timer restarts from the stored time used only when a view was built; a failed read
      // leaves examInProgress empty and starts no timer.
      if (status.examInProgress) app->timer_start(id, used);
    }
  }

  status.online = app->online.load();
  status.device.deviceId = app->device_id;
  auto label = [] { return cloud::machine_label(); };
  status.device.machineLabel = co_await run_blocking(blocking, label);
  status.device.platform = std::string(kPlatform);
  status.device.appVersion = app->version;
  // For example, adminLockOn true and unlocked false gives locked true; once this run is unlocked,
  // locked is false.
  status.locked = status.adminLockOn && !app->unlocked.load();

  status.apiEndpoint = co_await db::read_api_endpoint(app->db);

  if (centre_mode) {
    db::RunningSessions running = co_await db::running_sessions(app->db, std::string(exam::kLearnSurface));
    status.learnerExams = LearnerExams{running.count, std::move(running.ownerSeatIds)};
  }
  co_return status;
}

std::string serialize_app_status(const AppStatus& status) { return json_form::to_text(status); }

}  // namespace vellix::account
