// Commands that wait (on the cloud, on the hashing pool) while a sign-out
// runs, through the real dispatcher against the fake cloud on 127.0.0.1:
// the fake holds the command's cloud call (or the test holds every permit
// of the hashing pool) until the sign-out has answered, then lets it go.
// Afterwards the store holds nothing of the command (no setting but
// apiEndpoint and theme, no seat, session, usage row, activity line or
// remote exam), nor does memory (no cloud token, locked), and the command
// fails with the sign-out text.

#include <gtest/gtest.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "account/account_fixture.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "commands/shell.hpp"
#include "crypto/pin_hash.hpp"
#include "lan/lan_fakes.hpp"
#include "runtime/hashing_pool.hpp"
#include "start/setup.hpp"
#include "state/app.hpp"
#include "support/hashing_hold.hpp"
#include "support/runtime_fixture.hpp"
#include "sync/check_in.hpp"

namespace vellix::reset_fence {
namespace {

using namespace std::chrono_literals;
using commands::CommandReply;
using Json = fake::Json;

// What the test holds the command at: a cloud operation of the fake (or
// fake::kProbeHold), or the hashing pool.
constexpr char kHashing[] = "hashing";

// How the store and the fake start before a row's command.
enum class Start {
  signed_out,            // and no centre at the fake
  signed_out_centre,     // the account's centre at the fake names this computer
  personal,              // signed in, mode "personal"
  personal_centre_here,  // and the account's centre names this computer
  centre_no_centre,      // signed in, mode "centre", no centre at the fake yet
  centre_elsewhere,      // signed in, mode "centre", a centre bound to no computer
  admin_pin,             // personal, with the admin PIN 2580 and the lock on
  catalogue,             // personal, with a pack in the catalogue
};

class ResetFenceFixture : public testing::AccountFixture {
 protected:
  ResetFenceFixture() : dispatcher(rt, shell) {
    commands::register_core_commands(dispatcher);
    run(shell->store_started_core(lan::testing::make_started_core(app, network.env())));
  }

  ~ResetFenceFixture() override { hashing.release(); }

  // The command's reply, delivered on a runtime thread.
  std::future<CommandReply> dispatch(const std::string& name, Json args) {
    auto done = std::make_shared<std::promise<CommandReply>>();
    std::future<CommandReply> reply = done->get_future();
    const bool known =
        dispatcher.dispatch(name, std::move(args), [done](CommandReply r) { done->set_value(r); });
    EXPECT_TRUE(known) << name;
    return reply;
  }

  static CommandReply await_reply(std::future<CommandReply>& reply) {
    if (reply.wait_for(30s) != std::future_status::ready) return {false, "<no reply in 30 s>"};
    return reply.get();
  }

  // The account's centre at the fake, bound to this computer or to none.
  void cloud_centre(bool here) {
    cloud.set_centre("ada",
                     testing::centre_with_device(here ? testing::centre_device(app->device_id) : nullptr));
  }

  void prepare(Start start) {
    switch (start) {
      case Start::signed_out:
        break;
      case Start::signed_out_centre:
        cloud_centre(true);
        break;
      case Start::personal:
        sign_in("personal");
        break;
      case Start::personal_centre_here:
        sign_in("personal");
        cloud_centre(true);
        break;
      case Start::centre_no_centre:
        sign_in("centre");
        break;
      case Start::centre_elsewhere:
        sign_in("centre");
        cloud_centre(false);
        break;
      case Start::admin_pin:
        sign_in("personal");
        set(db::setting::kAdminPinHash, crypto::hash_pin("2580"));
        set(db::setting::kLockOn, "1");
        break;
      case Start::catalogue:
        sign_in("personal");
        cloud.set_catalogue({{.packId = "jamb:Physics", .subject = "Physics"}});
        break;
    }
  }

  // Every setting key stored, in key order.
  std::vector<std::string> setting_keys() {
    return run(app->db.read([](db::Connection& c) {
      std::vector<std::string> keys;
      auto st = c.prepare("SELECT key FROM Setting ORDER BY key");
      while (st->executeStep()) keys.push_back(st->getColumn(0).getString());
      return keys;
    }));
  }

  // Nothing of the account in the store or in memory, as a reset leaves it.
  void expect_signed_out_store(const std::string& row) {
    EXPECT_EQ(setting_keys(), std::vector<std::string>{"apiEndpoint"}) << row;
    for (const char* table : {"Seat", "Session", "UsageLog", "Activity", "RemoteExam"}) {
      EXPECT_EQ(rows(table), 0) << row << ": " << table;
    }
    EXPECT_FALSE(app->cloud_token()) << row;
    EXPECT_FALSE(app->unlocked) << row;
  }

  lan::testing::FakeEnv network;
  std::shared_ptr<commands::Shell> shell = std::make_shared<commands::Shell>();
  commands::Dispatcher dispatcher;
  testing::HashingHold hashing{rt};
};

// One row: how the store starts, the command, and where it is held.
struct FenceCase {
  std::string name;
  Start start;
  std::string command;
  Json args;
  std::string held;            // a fake cloud operation, fake::kProbeHold or kHashing
  bool check_in_held = false;  // the held call is a check-in, whose call the sign-out ends
};

// Failures name the row.
void PrintTo(const FenceCase& c, std::ostream* os) { *os << c.name; }

const Json kRegister{{"firstName", "Chi"},          {"lastName", "Eze Obi"},
                     {"userName", "chi"},           {"email", "chi@example.org"},
                     {"password", "long password"}, {"phoneNumber", "08001234567"},
                     {"schoolName", "Bright Hall"}, {"schoolLocation", "Lagos"},
                     {"isSchoolOwner", true},       {"heardAboutUs", "Vellix Desktop"}};

std::vector<FenceCase> fence_cases() {
  const Json ada{{"username", "ada"}, {"password", "pw"}};
  const Json details{{"name", "Hall Two"}, {"state", "Lagos"}, {"phone", "0800"}};
  const Json none = Json::object();
  return {
      {"PersonalSignInAtLogin", Start::signed_out, "personal_sign_in", ada, "desktopLogin"},
      {"CentreSignInAtLogin", Start::signed_out, "centre_sign_in", ada, "desktopLogin"},
      {"CentreSignInAtCentre", Start::signed_out_centre, "centre_sign_in", ada, "desktopCentre"},
      {"CentreSignInAtCheckIn", Start::signed_out_centre, "centre_sign_in", ada, "desktopCheckIn", true},
      {"CentreCreateAccountAtRegister",
       Start::signed_out,
       "centre_create_account",
       {{"input", kRegister}},
       "register"},
      {"CentreCreateAccountAtCentre",
       Start::signed_out,
       "centre_create_account",
       {{"input", kRegister}},
       "desktopCentre"},
      {"ReauthAtLogin", Start::personal, "reauth", {{"password", "pw"}}, "desktopLogin"},
      {"ReauthAtCheckIn", Start::personal, "reauth", {{"password", "pw"}}, "desktopCheckIn", true},
      {"SwitchToCentreAtCentre", Start::personal_centre_here, "switch_to_centre", none, "desktopCentre"},
      {"SwitchToCentreAtCheckIn", Start::personal_centre_here, "switch_to_centre", none, "desktopCheckIn",
       true},
      {"CentreSetupAtCreate", Start::centre_no_centre, "centre_setup", details, "desktopCentreCreate"},
      {"CentreSetupAtUpdate", Start::centre_elsewhere, "centre_setup", details, "desktopCentreUpdate"},
      {"CentreSetupAtCheckIn", Start::centre_no_centre, "centre_setup", details, "desktopCheckIn", true},
      {"CentreUpdateAtUpdate", Start::centre_elsewhere, "centre_update", details, "desktopCentreUpdate"},
      {"ProbeOnlineAtProbe", Start::personal, "probe_online", none, fake::kProbeHold},
      {"SetAdminPinAtHashing", Start::personal, "set_admin_pin", {{"pin", "1234"}}, kHashing},
      {"UnlockAppRightPinAtHashing", Start::admin_pin, "unlock_app", {{"pin", "2580"}}, kHashing},
      {"UnlockAppWrongPinAtHashing", Start::admin_pin, "unlock_app", {{"pin", "0000"}}, kHashing},
      {"DownloadPackAtPack", Start::catalogue, "download_pack", {{"packId", "jamb:Physics"}}, "desktopPack"},
  };
}

class ResetFenceTest : public ResetFenceFixture, public ::testing::WithParamInterface<FenceCase> {};

TEST_P(ResetFenceTest, SignOutWhileTheCommandWaitsLeavesNothingOfIt) {
  const FenceCase& c = GetParam();
  prepare(c.start);
  if (c.held == kHashing) {
    hashing.hold();
  } else {
    cloud.hold(c.held);
  }
  const std::size_t before = cloud.requests(c.held).size();
  std::future<CommandReply> reply = dispatch(c.command, c.args);
  if (c.held == kHashing) {
    ASSERT_TRUE(testing::eventually([&] { return hashing.waiting() == 1; }));
  } else if (c.held == fake::kProbeHold) {
    ASSERT_TRUE(testing::eventually([&] {
      for (const fake::Recorded& r : cloud.requests())
        if (r.method == "GET") return true;
      return false;
    }));
  } else {
    ASSERT_TRUE(testing::eventually([&] { return cloud.requests(c.held).size() > before; }));
  }

  std::future<CommandReply> signed_out_reply = dispatch("sign_out", Json::object());
  if (c.check_in_held) {
    // The sign-out closes the door, then ends the running check-in's call
    // and takes its lock: it answers while the cloud still holds the
    // check-in, waiting on no cloud.
    ASSERT_TRUE(testing::eventually([&] { return app->door.is_closed(); }));
  }
  const CommandReply out = await_reply(signed_out_reply);
  EXPECT_TRUE(out.ok) << out.text;

  if (c.held == kHashing) {
    hashing.release();
  } else {
    cloud.release(c.held);
  }
  EXPECT_EQ(await_reply(reply), (CommandReply{false, kSignedOutMeanwhile}));
  expect_signed_out_store(c.name);
}

INSTANTIATE_TEST_SUITE_P(HeldCommands, ResetFenceTest, ::testing::ValuesIn(fence_cases()),
                         [](const ::testing::TestParamInfo<FenceCase>& info) { return info.param.name; });

class ResetFenceCaseTest : public ResetFenceFixture {};

// As measured: the cloud holds centre_sign_in's login; the sign-out answers
// ok; after the cloud answers, no cloudToken, me, mode or setupDone is back.
TEST_F(ResetFenceCaseTest, CentreSignInHeldByTheCloudLeavesNoSessionBehindTheSignOut) {
  cloud_centre(true);
  cloud.hold("desktopLogin");
  std::future<CommandReply> reply = dispatch("centre_sign_in", Json{{"username", "ada"}, {"password", "pw"}});
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopLogin").size() == 1; }));
  const CommandReply out = run(dispatcher.call("sign_out", Json::object()));
  ASSERT_TRUE(out.ok) << out.text;
  EXPECT_EQ(json_form::parse(out.text)["mode"], "none");
  cloud.release("desktopLogin");

  EXPECT_EQ(await_reply(reply), (CommandReply{false, kSignedOutMeanwhile}));
  for (const char* key :
       {db::setting::kCloudToken, db::setting::kMe, db::setting::kMode, db::setting::kSetupDone}) {
    EXPECT_FALSE(setting(key)) << key;
  }
  EXPECT_FALSE(app->is_signed_in());
  // Nothing more went to the cloud on the dropped session's behalf.
  EXPECT_TRUE(cloud.requests("desktopCentre").empty());
  EXPECT_TRUE(cloud.requests("desktopCheckIn").empty());
}

// The start-up task's probe, held by the fake while a sign-out runs, is
// ended by it (the cloud's reply still held), stores no lastOnlineAt,
// leaves the online flag as it was (it learned nothing) and logs why.
TEST_F(ResetFenceCaseTest, StartUpProbeOvertakenByASignOutStoresNothing) {
  sign_in("personal");
  app->online = true;
  cloud.hold(fake::kProbeHold);
  log::Capture logs;
  StartupHooks hooks = program_startup_hooks();
  auto probe = [hooks, a = app]() -> awaitable<void> { co_await hooks.probe_online(a); };
  std::future<std::string> probed = std::async(std::launch::async, [&] { return outcome(probe()); });
  ASSERT_TRUE(testing::eventually([&] { return !cloud.requests().empty(); }));
  const CommandReply out = run(dispatcher.call("sign_out", Json::object()));
  ASSERT_TRUE(out.ok) << out.text;

  ASSERT_EQ(probed.wait_for(30s), std::future_status::ready) << "the probe waited for the cloud";
  cloud.release(fake::kProbeHold);
  EXPECT_EQ(probed.get(), kSignedOutMeanwhile);
  expect_signed_out_store("start-up probe");
  EXPECT_TRUE(app->online) << "an ended probe learned nothing";

  // The task itself logs the probe's failure and goes on.
  cloud.hold(fake::kProbeHold);
  cloud.clear_requests();
  spawn_startup_task(rt, app, hooks);
  ASSERT_TRUE(testing::eventually([&] { return !cloud.requests().empty(); }));
  ASSERT_TRUE(run(dispatcher.call("sign_out", Json::object())).ok);
  cloud.release(fake::kProbeHold);
  ASSERT_TRUE(testing::eventually([&] { return logs.contains(kSignedOutMeanwhile); }));
  EXPECT_FALSE(setting(db::setting::kLastOnlineAt));
}

// A command that starts while a reset is under way counts it as before its
// own start: it reads nothing and waits for nothing else (here: no hashing)
// until the reset has ended, then works on what the reset left and stands.
TEST_F(ResetFenceCaseTest, ACommandStartedDuringAResetWaitsForItAndThenStands) {
  sign_in("personal");
  // Work still inside the door (an exam command, a learner request) keeps
  // the sign-out inside its reset.
  std::optional<Door::Pass> inside(app->door.try_enter());
  std::future<CommandReply> signing_out = dispatch("sign_out", Json::object());
  ASSERT_TRUE(testing::eventually([&] { return app->door.is_closed(); }));

  hashing.hold();
  std::future<CommandReply> pin = dispatch("set_admin_pin", Json{{"pin", "1234"}});
  EXPECT_FALSE(testing::eventually([&] { return hashing.waiting() > 0; }, 200ms))
      << "it went on while the reset was under way";
  inside.reset();
  EXPECT_TRUE(await_reply(signing_out).ok);
  ASSERT_TRUE(testing::eventually([&] { return hashing.waiting() == 1; }));
  hashing.release();
  EXPECT_EQ(await_reply(pin), (CommandReply{true, "null"}));
  EXPECT_TRUE(setting(db::setting::kAdminPinHash));
  EXPECT_TRUE(app->unlocked);
}

}  // namespace
}  // namespace vellix::reset_fence
