// Centre set-up, update and stop against a real store, the in-process fake
// cloud and fake network parts (no real interface, firewall or mDNS).

#include "records/centre.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "centre/centre_admin.hpp"
#include "centre_fixture.hpp"
#include "cloud/device.hpp"
#include "commands/centre_commands.hpp"

namespace vellix::centre {
namespace {

using namespace std::chrono_literals;
using testing::Json;

class CentreTest : public testing::CentreFixture {
 protected:
  account::AppStatus setup(std::string name, std::string state, std::string phone) {
    return run(
        commands::centre_setup(app, shell, std::move(name), std::move(state), std::move(phone), blocking()));
  }
  std::string setup_outcome(std::string name) {
    return outcome(commands::centre_setup(app, shell, std::move(name), "Lagos", "0800", blocking()));
  }
  std::size_t calls(const char* op) const { return cloud.requests(op).size(); }
  int firewall_calls() {
    std::lock_guard g(network.firewall->mu);
    return network.firewall->calls;
  }
  std::optional<records::CentreStored> stored_centre() {
    return run(db::get_json_setting<records::CentreStored>(app->db, db::setting::kCentre));
  }
};

TEST_F(CentreTest, SetupWithoutACentreCreatesItSyncsAndAnnounces) {
  sign_in();
  network.firewall->status = lan::FirewallStatus{"Blocked.", std::nullopt, false};
  account::AppStatus status = setup("  Hall ", " Lagos", "0800 ");
  ASSERT_EQ(calls("desktopCentreCreate"), 1u);
  EXPECT_EQ(cloud.requests("desktopCentreCreate")[0].variables,
            (Json{{"i", {{"name", "Hall"}, {"state", "Lagos"}, {"phone", "0800"}}}}));
  EXPECT_EQ(calls("desktopCentreUpdate"), 0u);
  EXPECT_EQ(check_ins(), 1u);
  EXPECT_EQ(setting(db::setting::kSetupDone), "1");
  ASSERT_TRUE(stored_centre());
  EXPECT_EQ(stored_centre()->name, "Hall");
  EXPECT_EQ(stored_centre()->deviceId, app->device_id);  // bound by the full sync
  EXPECT_EQ(rows("Seat"), 3);                            // the new centre's seats, stored by the sync
  EXPECT_EQ(usage_lines(), (std::vector<std::string>{"centre_activated/-/-"}));
  const std::string label = cloud::machine_label();
  EXPECT_EQ(activity_texts().back(), "Hall set up on " + label + ".");
  EXPECT_EQ(firewall_calls(), 1);
  EXPECT_TRUE(app->firewall());
  // The snapshot was taken before the LAN presence.
  ASSERT_TRUE(status.centre);
  EXPECT_TRUE(status.centre->firewallOk);
  EXPECT_FALSE(app->firewall()->ok);
}

TEST_F(CentreTest, SetupWithTheSameDetailsSendsNoCreateOrUpdate) {
  cloud.set_centre("ada", testing::fake_centre(Json::array(), "Hall", "Lagos", "0800"));
  sign_in();
  setup(" Hall", "Lagos ", "0800");
  EXPECT_EQ(calls("desktopCentreCreate"), 0u);
  EXPECT_EQ(calls("desktopCentreUpdate"), 0u);
  EXPECT_EQ(check_ins(), 1u);
  EXPECT_EQ(setting(db::setting::kSetupDone), "1");

  // Other details: one update, and each set-up logs again.
  setup("Hall 2", "Lagos", "0800");
  EXPECT_EQ(calls("desktopCentreUpdate"), 1u);
  EXPECT_EQ(stored_centre()->name, "Hall 2");
  EXPECT_EQ(usage_lines(), (std::vector<std::string>{"centre_activated/-/-", "centre_activated/-/-"}));
  EXPECT_EQ(firewall_calls(), 2);
}

TEST_F(CentreTest, SetupWhoseSyncFailsStoresTheCentreOnly) {
  sign_in();
  cloud.set_fault("desktopCheckIn", fake::Fault::error("DOWN", "Down for repairs."));
  EXPECT_EQ(setup_outcome("Hall"), "DOWN: Down for repairs.");
  ASSERT_TRUE(stored_centre());
  EXPECT_EQ(stored_centre()->name, "Hall");
  EXPECT_EQ(setting(db::setting::kSetupDone), std::nullopt);
  EXPECT_TRUE(usage_lines().empty());
  EXPECT_TRUE(activity_texts().empty());
  EXPECT_EQ(firewall_calls(), 0);
}

TEST_F(CentreTest, UpdateAlwaysSendsAndStores) {
  cloud.set_centre("ada", testing::fake_centre(Json::array(), "Hall", "Lagos", "0800"));
  sign_in();
  run(commands::centre_update(app, " Hall ", "Lagos", "0800", blocking()));
  ASSERT_EQ(calls("desktopCentreUpdate"), 1u);
  EXPECT_EQ(calls("desktopCentre"), 0u);
  EXPECT_EQ(stored_centre()->name, "Hall");
  EXPECT_EQ(setting(db::setting::kSetupDone), std::nullopt);
  EXPECT_TRUE(usage_lines().empty());
  EXPECT_EQ(firewall_calls(), 0);
}

TEST_F(CentreTest, StopWithNothingUnsentWhileOfflineWarnsAndResets) {
  seated_centre(Json::array({testing::fake_seat("s1", 1)}));
  cloud_unreachable();
  log::Capture logs;
  account::AppStatus status = run(commands::centre_stop(app, blocking()));
  EXPECT_EQ(status.mode, "none");
  EXPECT_EQ(setting(db::setting::kMode), std::nullopt);
  EXPECT_EQ(rows("Seat"), 0);
  EXPECT_FALSE(app->is_signed_in());
  bool warned = false;
  for (const auto& line : logs.lines()) {
    warned =
        warned || line.starts_with("WARN vellix_core::app: centre stop on server: Couldn't reach Vellix: ");
  }
  EXPECT_TRUE(warned);
}

TEST_F(CentreTest, StopWithUnsentResultsWhileOfflineLeavesEverything) {
  seated_centre(Json::array({testing::fake_seat("s1", 1)}));
  store(finished("r1", "2026-03-01T09:20:00.000Z"));
  store(finished("r2", "2026-03-01T09:21:00.000Z"));
  cloud_unreachable();
  const std::string text = outcome(commands::centre_stop(app, blocking()));
  EXPECT_TRUE(text.starts_with(
      "2 result(s) have not been sent to Vellix yet, and sending failed: Couldn't reach Vellix: "))
      << text;
  EXPECT_EQ(setting(db::setting::kMode), "centre");
  EXPECT_EQ(rows("Seat"), 1);
  EXPECT_EQ(rows("Session"), 2);
  EXPECT_TRUE(app->is_signed_in());
}

// A check-in carries at most 100 results: the stop checks in until none is
// left; when the cloud acknowledges none, it stops trying and keeps them.
TEST_F(CentreTest, StopChecksInUntilEveryResultIsSent) {
  seated_centre(Json::array({testing::fake_seat("s1", 1)}));
  for (int i = 0; i < 150; ++i) store(finished(fmt::format("r{:03}", i), "2026-03-01T09:20:00.000Z"));
  const std::size_t before = check_ins();

  cloud.withhold_acks(true);
  EXPECT_EQ(outcome(commands::centre_stop(app, blocking())),
            "150 result(s) have not been sent to Vellix yet, and sending failed: Vellix did not accept them");
  EXPECT_EQ(check_ins(), before + 1);
  EXPECT_EQ(calls("desktopCentreStop"), 0u);
  EXPECT_EQ(rows("Session"), 150);

  cloud.withhold_acks(false);
  account::AppStatus status = run(commands::centre_stop(app, blocking()));
  EXPECT_EQ(check_ins(), before + 3);
  EXPECT_EQ(calls("desktopCentreStop"), 1u);
  EXPECT_EQ(status.mode, "none");
  EXPECT_EQ(rows("Session"), 0);
  // 100 (one check-in's worth) unacknowledged, then all 150.
  EXPECT_EQ(cloud.received_results().size(), 250u);
}

// A result finished after the stop's last count and before the reset holds
// the check-in lock is counted again inside it: nothing is stopped or
// cleared, and the learners stay signed in. (Should the stop count only after the result is stored, its own
// check-in meets the withheld acknowledgement and fails alike.)
TEST_F(CentreTest, ResultFinishedBeforeTheResetIsKept) {
  seated_centre(Json::array({testing::fake_seat("s1", 1)}));
  app->put_learner("learner-token", LearnerSession{.seatId = "s1", .username = "s1"});
  cloud.withhold_acks(true);
  AsyncMutex::Guard held = run(app->check_in_lock.lock());
  std::future<account::AppStatus> stop =
      boost::asio::co_spawn(rt.executor(), commands::centre_stop(app, blocking()), boost::asio::use_future);
  // Time for the stop to count (none) and wait for the lock: the interleaving
  // this test is about.
  EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout);
  store(finished("late", "2026-03-01T09:20:00.000Z"));
  held.release();
  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
  std::string text;
  try {
    stop.get();
  } catch (const std::exception& e) {
    text = e.what();
  }
  EXPECT_EQ(text,
            "1 result(s) have not been sent to Vellix yet, and sending failed: Vellix did not accept them");
  EXPECT_EQ(calls("desktopCentreStop"), 0u);
  EXPECT_EQ(setting(db::setting::kMode), "centre");
  EXPECT_EQ(rows("Session"), 1);
  EXPECT_EQ(rows("Seat"), 1);
  EXPECT_TRUE(app->is_signed_in());
  EXPECT_EQ(app->learner_count(), 1u) << "a refused stop signs nobody out";
  EXPECT_FALSE(app->door.is_closed());
}

}  // namespace
}  // namespace vellix::centre
