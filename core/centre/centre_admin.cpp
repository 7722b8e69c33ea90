/*
 * Runs the centre's set-up, detail changes and stop on this computer. Set-up and detail changes
 * first read the reset count `seen`, make their cloud calls with no pass held, then write locally
 * only inside short `enter_unless_reset` passes, so a reset in between stops the remaining writes.
 * The stop first sends unsent results with the door open, then closes the door, and hands
 * `reset_local_data` a check (`last_count_then_stop`) that counts once more and tells the cloud
 * before anything is cleared.
 */
#include "centre/centre_admin.hpp"

#include <fmt/format.h>

#include "account/reset.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cloud/device.hpp"
#include "db/packs.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "records/centre.hpp"
#include "state/app.hpp"
#include "sync/check_in.hpp"
#include "usage/usage_log.hpp"

namespace vellix::centre {

namespace {

constexpr char kTarget[] = "vellix_core::app";

awaitable<void> store_centre(std::shared_ptr<App> app, const records::CentreDto& centre) {
  // The cloud DTO is converted to its stored form before being written as the JSON setting.
  records::CentreStored stored = records::centre_stored_from_dto(centre);
  co_await db::set_json_setting(app->db, db::setting::kCentre, std::move(stored));
}

// The check-ins of the stop: until no finished result is unsent, as long as
// each one lowers the count.
awaitable<void> send_every_result(std::shared_ptr<App> app) {
  // The count captures its own copy of the store handle, so the check-in loop can call it again
  // after each check-in.
  sync::UnsentCount unsent = [store = app->db] { return db::count_unsent_results(store); };
  sync::UnsentAfterCheckIns after = co_await sync::check_ins_while_unsent_falls(app, std::move(unsent));
  // `failure` is empty when every check-in succeeded, so the reason falls back to kNotAccepted.
  if (after.left > 0) throw Error(unsent_results_text(after.left, after.failure.value_or(kNotAccepted)));
}

// Inside the reset's hold of the door and the check-in lock: the last count,
// then the cloud is told. `why` is the reason a remaining result gives.
awaitable<void> last_count_then_stop(std::shared_ptr<App> app, std::string why) {
  // Counted again here because results may have been finished or sent since the caller's last
  // count.
  const std::int64_t left = co_await db::count_unsent_results(app->db);
  if (left > 0) throw Error(unsent_results_text(left, why));
  // A failure to tell the cloud is only logged, so the reset still goes on.
  try {
    cloud::CloudClient client = co_await cloud_client(app);
    co_await cloud::stop_centre(std::move(client), app->device_id);
  } catch (const std::exception& e) {
    log::warn(kTarget, "centre stop on server: {}", e.what());
  }
}

}  // namespace

std::string unsent_results_text(std::int64_t remaining, std::string_view why) {
  // For example, 3 and "timeout" give "3 result(s) have not been sent to Vellix yet, and sending
  // failed: timeout".
  return fmt::format("{} result(s) have not been sent to Vellix yet, and sending failed: {}", remaining, why);
}

cloud::CentreInput trimmed_centre_input(cloud::CentreInput input) {
  // Any `CentreInput` field not named here takes its default value.
  return cloud::CentreInput{.name = std::string(trim_unicode(input.name)),
                            .state = std::string(trim_unicode(input.state)),
                            .phone = std::string(trim_unicode(input.phone))};
}

awaitable<account::AppStatus> set_up_centre(std::shared_ptr<App> app, cloud::CentreInput input,
                                            account::BlockingExecutor blocking) {
  cloud::CentreInput details = trimmed_centre_input(std::move(input));
  // `seen` is read before the first cloud call and handed to every fenced step below.
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  cloud::CloudClient client = co_await cloud_client_unless_reset(app, seen);
  std::optional<records::CentreDto> fetched = co_await cloud::fetch_centre(client);

  records::CentreDto centre;
  // The centre is created when none exists, reused when all three fields match exactly, and
  // otherwise updated; a differing phone alone is enough to send an update.
  if (!fetched) {
    centre = co_await cloud::create_centre(std::move(client), details);
  } else if (fetched->name == details.name && fetched->state == details.state &&
             fetched->phone == details.phone) {
    centre = std::move(*fetched);
  } else {
    centre = co_await cloud::update_centre(std::move(client), details);
  }
  {
    // The pass is scoped to this block, so it is released before the check-in.
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    co_await store_centre(app, centre);
  }
  co_await account::check_in_unless_reset(app, seen);

  std::optional<std::string> label;
  try {
    auto label_task = [] { return cloud::machine_label(); };
    // The machine label is fetched through the blocking executor; a failure leaves `label` empty,
    // which only drops the activity line.
    label = co_await run_blocking(blocking, label_task);
  } catch (const std::exception&) {
    // Set-up stands without its activity line.
  }
  {
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    // setupDone is written before the optional usage event and activity line, so their failures
    // cannot stop it being set.
    co_await db::set_setting(app->db, db::setting::kSetupDone, db::setting::kFlagOn);
    try {
      co_await usage::append_usage(app->db, std::string(usage::kCentreActivated), std::nullopt, std::nullopt,
                                   app->clock_ptr());
    } catch (const std::exception&) {
      // Set-up stands without its usage event.
    }
    try {
      if (label) {
        std::string line = fmt::format("{} set up on {}.", centre.name, *label);
        co_await db::add_activity(app->db, std::move(line), app->clock_ptr());
      }
    } catch (const std::exception&) {
      // Nor does it need its activity line.
    }
  }
  co_return co_await account::build_status(std::move(app), blocking);
}

awaitable<account::AppStatus> update_centre_details(std::shared_ptr<App> app, cloud::CentreInput input,
                                                    account::BlockingExecutor blocking) {
  cloud::CentreInput details = trimmed_centre_input(std::move(input));
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  cloud::CloudClient client = co_await cloud_client_unless_reset(app, seen);
  // The update is always sent; unlike set-up, nothing is compared first.
  records::CentreDto centre = co_await cloud::update_centre(std::move(client), std::move(details));
  {
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    co_await store_centre(app, centre);
  }
  co_return co_await account::build_status(std::move(app), blocking);
}

awaitable<account::AppStatus> stop_centre_here(std::shared_ptr<App> app, account::BlockingExecutor blocking) {
  // Throws with the door still open when results stay unsent, so nothing is stopped or reset.
  co_await send_every_result(app);
  {
    // `closed` lives until the end of this block, covering the extra check-in and the reset.
    Door::Closed closed = co_await account::close_door(app, App::ResetKind::centre_stop);
    // `why` keeps kNotAccepted unless this check-in throws; the check below reports it only if
    // results remain.
    std::string why = kNotAccepted;
    const std::int64_t unsent = co_await db::count_unsent_results(app->db);
    if (unsent > 0) {
      try {
        co_await sync::run_check_in(app);
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    // `why` is captured by value, so the check owns its copy when the reset calls it later.
    account::ResetCheck check = [why](std::shared_ptr<App> a) {
      return last_count_then_stop(std::move(a), why);
    };
    co_await account::reset_local_data(app, std::move(check), App::ResetKind::centre_stop);
  }
  co_return co_await account::build_status(std::move(app), blocking);
}

}  // namespace vellix::centre
