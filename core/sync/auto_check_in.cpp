/*
 * Decides from stored settings whether a check-in is due, runs one within the App's attempt
 * spacing, and installs that routine as the App's hook. wanted_now reads the mode first, then the
 * unsent-result count, then the last check-in time.
 */
#include "sync/auto_check_in.hpp"

#include "base/log.hpp"
#include "base/time.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "state/app.hpp"
#include "sync/check_in.hpp"

namespace vellix::sync {

namespace {

constexpr char kTarget[] = "vellix_core::app";

// A setting, none when it cannot be read.
awaitable<std::optional<std::string>> setting_or_none(db::Db db, std::string key) {
  // Any read error becomes none, so a setting that fails to read stops the run at the mode test,
  // like an absent one.
  try {
    co_return co_await db::get_setting(std::move(db), std::move(key));
  } catch (const std::exception&) {
  }
  co_return std::nullopt;
}

awaitable<bool> wanted_now(std::shared_ptr<App> app) {
  std::optional<std::string> mode = co_await setting_or_none(app->db, db::setting::kMode);
  // An empty optional compares unequal to both strings, so an unreadable mode falls to the else
  // branch and stops.
  if (mode == "centre") {
    std::optional<std::string> setup = co_await setting_or_none(app->db, db::setting::kSetupDone);
    if (!db::flag_is_set(setup)) co_return false;
  } else if (mode != "personal") {
    co_return false;
  }

  std::int64_t waiting = 0;
  try {
    waiting = co_await db::count_unsent_results(app->db);
  } catch (const std::exception&) {
    waiting = 0;
  }
  if (waiting > 0) co_return true;

  std::optional<std::string> last = co_await setting_or_none(app->db, db::setting::kLastCheckInAt);
  std::optional<SysTime> at;
  if (last) at = parse_rfc3339(*last);
  if (!at) co_return true;
  // A future time gives a negative difference, so no check-in is due.
  co_return app->clock().now() - *at > kCheckInRefresh;
}

}  // namespace

awaitable<std::optional<CheckInSummary>> auto_check_in(std::shared_ptr<App> app) {
  // These in-memory checks come first, so being offline or signed out costs no database read.
  if (!app->online || !app->is_signed_in()) co_return std::nullopt;
  const bool wanted = co_await wanted_now(app);
  if (!wanted) co_return std::nullopt;
  // The attempt slot is claimed only after the run is judged due, so a call that finds nothing due
  // leaves the spacing untouched.
  if (!app->begin_auto_check_in_attempt(kAutoCheckInSpacing)) co_return std::nullopt;

  std::optional<CheckInSummary> summary;
  try {
    summary = co_await run_check_in(app);
  } catch (const std::exception& e) {
    log::warn(kTarget, "automatic check-in: {}", e.what());
    co_return std::nullopt;
  }
  log::info(kTarget, "automatic check-in: {} result(s) sent", summary->resultsSent);
  co_return summary;
}

void install_auto_check_in(App& app) {
  app.set_auto_check_in_hook([](std::shared_ptr<App> app) -> awaitable<void> {
    co_await auto_check_in(std::move(app));
  });
}

}  // namespace vellix::sync
