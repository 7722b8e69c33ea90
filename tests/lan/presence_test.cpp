#include "lan/presence.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "lan_fakes.hpp"
#include "support/temp_dir.hpp"

namespace vellix::lan {
namespace {

using testing::FakeResponder;
using testing::ip;

constexpr char kFailed[] = "WARN vellix_core: mDNS advertise failed (learners use the address and QR): ";

class PresenceTest : public ::testing::Test {
 protected:
  PresenceTest() {
    log::init("info");
    fake.net->set({{"en0", ip("192.168.1.20")}}, {"en0"}, {{"en0", "School WiFi"}});
  }

  int count(std::string_view needle) const {
    auto lines = capture.lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                          [&](const std::string& l) { return l.find(needle) != l.npos; }));
  }
  int starts() const {
    std::lock_guard g(fake.mdns->record->mu);
    return fake.mdns->record->starts;
  }
  int live() const {
    std::lock_guard g(fake.mdns->record->mu);
    return fake.mdns->record->live;
  }

  vellix::testing::TempDir dir;
  Runtime rt{2, 2};
  testing::FakeEnv fake;
  std::shared_ptr<App> app = testing::make_test_app(dir, rt, 8080);
  StartedCore core = testing::make_started_core(app, fake.env());
  log::Capture capture;
};

TEST_F(PresenceTest, AnnouncesOnceAndRefreshesTheRestOnEveryCall) {
  start_lan_presence(core);

  EXPECT_EQ(app->mdns_host(), "vellix.local");
  EXPECT_EQ(core.presence->full_name(), "Vellix centre._vellix._tcp.local.");
  ASSERT_EQ(fake.mdns->record->built.size(), 1u);
  const MdnsService& s = fake.mdns->record->built[0];
  EXPECT_EQ(s.instance, "Vellix centre");
  EXPECT_EQ(s.type, "_vellix._tcp");
  EXPECT_EQ(s.host, "vellix");
  EXPECT_EQ(s.address, "192.168.1.20");
  EXPECT_EQ(s.port, 8080);
  EXPECT_EQ(s.txt, (std::vector<std::string>{"path=/", "v=2"}));
  EXPECT_TRUE(capture.contains(
      "INFO vellix_core::mdns: mDNS advertising Vellix centre as vellix.local.:8080 (192.168.1.20)"));
  ASSERT_TRUE(app->lan().has_value());
  EXPECT_EQ(app->lan()->label, "School WiFi");
  EXPECT_EQ(app->firewall(), fake.firewall->status);

  // The network moves and the firewall now refuses: the second call stores
  // both, but the announcement stays as it was made.
  fake.net->set({{"en0", ip("192.168.7.7")}}, {"en0"}, {{"en0", "Library"}});
  fake.firewall->status = FirewallStatus{"refused", std::nullopt, false};
  start_lan_presence(core);

  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(count("mDNS advertising"), 1);
  EXPECT_EQ(live(), 1);
  EXPECT_TRUE(capture.contains("WARN vellix_core: firewall auto-config incomplete: refused"));
  EXPECT_EQ(app->firewall()->ok, false);
  EXPECT_EQ(app->lan()->url, "http://192.168.7.7:8080");
  EXPECT_EQ(app->lan()->label, "Library");
  EXPECT_EQ(app->mdns_host(), "vellix.local");
  EXPECT_EQ(fake.firewall->calls, 2);
}

TEST_F(PresenceTest, AFailedAttemptLeavesTheSlotEmptyAndTheNextCallAnnounces) {
  struct Case {
    FakeResponder::FailAt at;
    const char* step;
  } cases[] = {{FakeResponder::FailAt::start, "start mdns daemon"},
               {FakeResponder::FailAt::build, "build service info"},
               {FakeResponder::FailAt::publish, "register mdns service"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fake.mdns->fail = c.at;
    start_lan_presence(core);
    // Only the step's text; the cause goes to the debug log.
    EXPECT_TRUE(capture.contains(std::string(kFailed) + c.step));
    EXPECT_EQ(app->mdns_host(), std::nullopt);
    EXPECT_EQ(core.presence->announced(), std::nullopt);
    EXPECT_EQ(live(), 0);  // the failed attempt's responder is let go
    EXPECT_TRUE(app->lan().has_value());
    EXPECT_TRUE(app->firewall().has_value());
  }
  EXPECT_EQ(count("mDNS advertising"), 0);

  fake.mdns->fail = FakeResponder::FailAt::nothing;
  start_lan_presence(core);
  EXPECT_EQ(app->mdns_host(), "vellix.local");
  EXPECT_EQ(count("mDNS advertising"), 1);
  EXPECT_EQ(live(), 1);
}

TEST_F(PresenceTest, ALoopbackAddressIsNeverAnnounced) {
  fake.net->set({{"en0", ip("169.254.10.2")}, {"lo0", ip("127.0.0.1")}}, {"en0"});
  start_lan_presence(core);

  EXPECT_EQ(starts(), 0);  // the responder is not even contacted
  EXPECT_TRUE(capture.contains(std::string(kFailed) + "build service info"));
  EXPECT_EQ(app->mdns_host(), std::nullopt);
  EXPECT_EQ(app->lan()->address, "127.0.0.1");  // the scan is still stored

  fake.net->set({{"en0", ip("192.168.1.20")}}, {"en0"});
  start_lan_presence(core);
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(fake.mdns->record->built.at(0).address, "192.168.1.20");
  EXPECT_EQ(app->mdns_host(), "vellix.local");
}

TEST_F(PresenceTest, TheNamesActuallyClaimedAreReportedAlsoWhenTheyMoveLater) {
  // Another centre on the network holds the usual names.
  fake.mdns->claim = MdnsNames{"Vellix centre #2", "vellix-2.local"};
  start_lan_presence(core);
  EXPECT_EQ(app->mdns_host(), "vellix-2.local");
  EXPECT_EQ(core.presence->full_name(), "Vellix centre #2._vellix._tcp.local.");
  EXPECT_TRUE(capture.contains("mDNS advertising Vellix centre #2 as vellix-2.local.:8080 (192.168.1.20)"));

  // Later a collision moves the announcement again; the responder reports it.
  MdnsAnnouncement::NamesHandler renamed = fake.mdns->names_handler();
  ASSERT_TRUE(renamed);
  renamed(MdnsNames{"Vellix centre #3", "vellix-3.local"});
  EXPECT_EQ(app->mdns_host(), "vellix-3.local");
  EXPECT_EQ(core.presence->announced(), (MdnsNames{"Vellix centre #3", "vellix-3.local"}));
  EXPECT_TRUE(capture.contains("mDNS advertising Vellix centre #3 as vellix-3.local.:8080 (192.168.1.20)"));

  // A report that comes after the App has gone changes nothing and does not crash.
  std::weak_ptr<App> weak = app;
  core.app.reset();
  app.reset();
  EXPECT_TRUE(weak.expired());
  renamed(MdnsNames{"Vellix centre #4", "vellix-4.local"});
  EXPECT_EQ(core.presence->announced()->host, "vellix-4.local");
}

TEST_F(PresenceTest, TheNamesGoWhileTheResponderIsAwayAndComeBackWithIt) {
  start_lan_presence(core);
  ASSERT_EQ(app->mdns_host(), "vellix.local");
  MdnsAnnouncement::NamesHandler report = fake.mdns->names_handler();
  ASSERT_TRUE(report);

  // The responder goes away (its daemon restarts).
  report(std::nullopt);
  EXPECT_EQ(app->mdns_host(), std::nullopt);
  EXPECT_EQ(core.presence->announced(), std::nullopt);
  EXPECT_EQ(core.presence->full_name(), std::nullopt);
  EXPECT_TRUE(
      capture.contains("WARN vellix_core::mdns: mDNS announcement off the network until the "
                       "responder is back (learners use the address and QR)"));

  // A call meanwhile refreshes the rest but makes no second announcement:
  // the one in the slot comes back by itself.
  fake.net->set({{"en0", ip("192.168.1.21")}}, {"en0"});
  start_lan_presence(core);
  EXPECT_EQ(starts(), 1);
  EXPECT_EQ(live(), 1);
  EXPECT_EQ(app->mdns_host(), std::nullopt);
  EXPECT_EQ(app->lan()->address, "192.168.1.21");

  // Back, under an alternative host name another device took meanwhile.
  report(MdnsNames{"Vellix centre", "vellix-2.local"});
  EXPECT_EQ(app->mdns_host(), "vellix-2.local");
  EXPECT_EQ(core.presence->full_name(), "Vellix centre._vellix._tcp.local.");
  EXPECT_TRUE(capture.contains("mDNS advertising Vellix centre as vellix-2.local.:8080 (192.168.1.20)"));
  EXPECT_EQ(count("mDNS advertising"), 2);
}

TEST_F(PresenceTest, AReportMadeWhilePublishingReturnsOutranksTheNamesItGives) {
  // The responder goes away just after the names were claimed, before the
  // caller has stored them: the loss stands.
  fake.mdns->reports_in_publish = {std::nullopt};
  start_lan_presence(core);
  EXPECT_EQ(live(), 1);
  EXPECT_EQ(app->mdns_host(), std::nullopt);
  EXPECT_EQ(core.presence->announced(), std::nullopt);

  fake.mdns->names_handler()(MdnsNames{"Vellix centre", "vellix.local"});
  EXPECT_EQ(app->mdns_host(), "vellix.local");
}

TEST_F(PresenceTest, RunsOnTheBlockingPool) {
  rt.block_on(start_lan_presence_on(rt.blocking_executor(), core));
  EXPECT_EQ(app->mdns_host(), "vellix.local");
}

}  // namespace
}  // namespace vellix::lan
