#include "account/centre_mode.hpp"

#include "account/reset.hpp"
#include "cloud/operations.hpp"
#include "db/settings.hpp"
#include "records/centre.hpp"
#include "state/app.hpp"

namespace vellix::account {

awaitable<AppStatus> enter_centre_mode(std::shared_ptr<App> app, std::uint64_t seen,
                                       BlockingExecutor blocking) {
  {
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    co_await db::set_setting(app->db, db::setting::kMode, kCentreMode);
  }
  cloud::CloudClient client = co_await cloud_client(app);
  std::optional<records::CentreDto> centre = co_await cloud::fetch_centre(std::move(client));

  std::string setup_done = db::setting::kFlagOff;
  if (centre) {
    records::CentreStored stored = records::centre_stored_from_dto(*centre);
    {
      Door::Pass pass = co_await enter_unless_reset(app, seen);
      co_await db::set_json_setting(app->db, db::setting::kCentre, std::move(stored));
    }
    const bool this_computer = centre->device && centre->device->deviceId == app->device_id;
    if (this_computer) {
      co_await check_in_unless_reset(app, seen);
      setup_done = db::setting::kFlagOn;
    }
  }
  {
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    co_await db::set_setting(app->db, db::setting::kSetupDone, std::move(setup_done));
  }
  co_return co_await build_status(std::move(app), blocking);
}

}  // namespace vellix::account
