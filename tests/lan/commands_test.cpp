/*
 * Tests the desktop network commands against an App on a real store and a faked network
 * environment. The fixture lists two interfaces, with only en0 a Wi-Fi device, builds the App on
 * port 8081 and a FakeShell whose core stays empty until a test sets it. network_refresh and
 * fix_firewall reach the core through the shell's lock, while centre_status and join_qr_svg read
 * the App directly. Each coroutine is run to completion with block_on, or spawned when a test must
 * watch it wait.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "commands/network_commands.hpp"
#include "db/settings.hpp"
#include "lan/join_qr.hpp"
#include "cloud/device.hpp"
#include "lan_fakes.hpp"
#include "records/json_form.hpp"
#include "support/temp_dir.hpp"

namespace vellix::commands {
namespace {

using lan::testing::ip;

// The desktop shell's state as the commands see it: an async lock and the
// started core under it.
class FakeShell final : public ShellAccess {
 public:
  // The guard goes into the LockedCore, so the shell stays locked until the caller drops it; the
  // refresh test checks afterwards that try_lock succeeds.
  awaitable<LockedCore> lock_core() override {
    AsyncMutex::Guard g = co_await mu.lock();
    co_return LockedCore{std::move(g), core};
  }
  AsyncMutex mu;
  std::optional<StartedCore> core;
};

class NetworkCommandsTest : public ::testing::Test {
 protected:
  NetworkCommandsTest() {
    fake.net->set({{"en7", ip("10.0.0.5")}, {"en0", ip("192.168.1.20")}}, {"en0"}, {{"en0", "School WiFi"}});
  }

  template <class T>
  T run(awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  void store_centre() {
    records::CentreStored c{"c-1", "Bright Future", "Lagos", "0800", "owner1", std::nullopt};
    run(db::set_json_setting(app->db, db::setting::kCentre, c));
  }

  // Gives the display text of the Error the task throws, or "(no error)" when it finishes; its
  // bool result is dropped.
  std::string error_of(awaitable<bool> task) {
    try {
      run(std::move(task));
    } catch (const Error& e) {
      return e.display();
    }
    return "(no error)";
  }

  vellix::testing::TempDir dir;
  Runtime rt{2, 2};
  lan::testing::FakeEnv fake;
  // Declared after dir and rt, so both are already built when this initialiser runs.
  std::shared_ptr<App> app = lan::testing::make_test_app(dir, rt, 8081);
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
};

TEST_F(NetworkCommandsTest, NoStatusWithoutAReadableStoredCentre) {
  EXPECT_EQ(run(centre_status(app, rt.blocking_executor())), std::nullopt);
  // A truncated JSON value, so the stored centre cannot be read and still no status comes back.
  run(db::set_setting(app->db, db::setting::kCentre, "{\"id\":"));
  EXPECT_EQ(run(centre_status(app, rt.blocking_executor())), std::nullopt);

  // network_refresh still scans, and answers null.
  shell->core = lan::testing::make_started_core(app, fake.env());
  EXPECT_EQ(run(network_refresh(shell, rt.blocking_executor())), std::nullopt);
  // The scan ran and stored its result on the App even though the answer was null.
  EXPECT_EQ(app->lan()->address, "192.168.1.20");
}

TEST_F(NetworkCommandsTest, StatusBeforeAnyScanOrRegistration) {
  store_centre();
  auto status = run(centre_status(app, rt.blocking_executor()));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->computer, cloud::machine_label());
  // The machine label differs between hosts, so it is pinned before comparing the whole text.
  status->computer = "PC";
  EXPECT_EQ(
      json_form::to_text(status),
      "{\"id\":\"c-1\",\"name\":\"Bright Future\",\"state\":\"Lagos\",\"phone\":\"0800\","
      "\"ownerUsername\":\"owner1\",\"address\":\"http://127.0.0.1:8081\",\"hostname\":null,\"port\":8081,"
      "\"wifi\":\"Unknown\",\"firewallOk\":true,\"firewallHint\":null,\"multipleNetworks\":false,"
      "\"computer\":\"PC\"}");
}

TEST_F(NetworkCommandsTest, RefreshFollowsTheNetworkWhileTheAnnouncementStays) {
  store_centre();
  StartedCore core = lan::testing::make_started_core(app, fake.env());
  shell->core = core;
  lan::start_lan_presence(core);

  auto status = run(centre_status(app, rt.blocking_executor()));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->address, "http://192.168.1.20:8081");
  EXPECT_EQ(status->wifi, "School WiFi");
  EXPECT_TRUE(status->multipleNetworks);
  EXPECT_EQ(status->hostname, "vellix.local");

  // Now a single interface with another address and network name; the refresh must pick these up.
  fake.net->set({{"en0", ip("172.16.4.9")}}, {"en0"}, {{"en0", "Staff Room"}});
  status = run(network_refresh(shell, rt.blocking_executor()));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->address, "http://172.16.4.9:8081");
  EXPECT_EQ(status->wifi, "Staff Room");
  EXPECT_FALSE(status->multipleNetworks);
  EXPECT_EQ(status->hostname, "vellix.local");
  // A refresh only rescans: the responder and the firewall registration from start_lan_presence
  // are each used once.
  EXPECT_EQ(fake.mdns->record->starts, 1);  // not announced again
  EXPECT_EQ(fake.firewall->calls, 1);       // not registered again
  EXPECT_TRUE(shell->mu.try_lock().owns()) << "the shell's lock was not given back";
}

TEST_F(NetworkCommandsTest, FixFirewallRegistersAgainAndStoresTheOutcome) {
  // With no started core, both commands fail: fix_firewall shows "starting", network_refresh a
  // full sentence.
  EXPECT_EQ(error_of(fix_firewall(shell, rt.blocking_executor())), "starting");
  try {
    run(network_refresh(shell, rt.blocking_executor()));
    ADD_FAILURE() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "The app is still starting.");
  }

  store_centre();
  shell->core = lan::testing::make_started_core(app, fake.env());
  // The third field carries the outcome that centre_status later reports as firewallOk.
  fake.firewall->status = lan::FirewallStatus{"refused", std::nullopt, false};
  EXPECT_FALSE(run(fix_firewall(shell, rt.blocking_executor())));
  EXPECT_FALSE(run(centre_status(app, rt.blocking_executor()))->firewallOk);

  fake.firewall->status = lan::FirewallStatus{"ok", std::nullopt, true};
  EXPECT_TRUE(run(fix_firewall(shell, rt.blocking_executor())));
  EXPECT_TRUE(run(centre_status(app, rt.blocking_executor()))->firewallOk);
  // fix_firewall neither scans nor starts an announcement.
  EXPECT_EQ(app->lan(), std::nullopt);  // no scan
  EXPECT_EQ(fake.mdns->record->starts, 0);
}

TEST_F(NetworkCommandsTest, FixFirewallWaitsForTheShellsLock) {
  shell->core = lan::testing::make_started_core(app, fake.env());
  // The test holds the shell's lock, so the spawned fix_firewall must wait: after 200 ms it has
  // not finished and the firewall was not called.
  AsyncMutex::Guard held = shell->mu.try_lock();
  ASSERT_TRUE(held.owns());
  auto done = boost::asio::co_spawn(rt.executor(), fix_firewall(shell, rt.blocking_executor()),
                                    boost::asio::use_future);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(fake.firewall->calls, 0);
  held.release();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(fake.firewall->calls, 1);
}

TEST_F(NetworkCommandsTest, JoinQrFollowsTheLatestScan) {
  // No LAN information: the empty text.
  std::string svg = run(join_qr_svg(app));
  // Without LAN information the QR is drawn for empty text, still 232 wide.
  EXPECT_NE(svg.find("width=\"232\""), std::string::npos);

  shell->core = lan::testing::make_started_core(app, fake.env());
  fake.net->set({{"en0", ip("192.168.1.20")}}, {"en0"});
  run(network_refresh(shell, rt.blocking_executor()));
  EXPECT_EQ(app->lan()->url, "http://192.168.1.20:8081");
  // After a scan the QR is exactly the one rendered for the scanned URL.
  EXPECT_EQ(run(join_qr_svg(app)), lan::render_join_qr("http://192.168.1.20:8081").svg);
}

}  // namespace
}  // namespace vellix::commands
