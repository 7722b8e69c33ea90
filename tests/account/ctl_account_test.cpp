// The account commands through the headless driver, against the in-process
// fake cloud, from a fresh data directory: an endpoint, a personal sign-in,
// a restart, an ended session and re-authentication, a centre account whose
// centre names this computer, sign-out, the app lock across a restart,
// endpoints refused, and an endpoint of spaces. Every wait is bounded.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/settings.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "support/ctl_data_dir.hpp"
#include "support/ctl_process.hpp"
#include "support/pack_store.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_store.hpp"

namespace vellix {
namespace {

using testing::CtlProcess;
using testing::ok_of;
using Json = nlohmann::json;

// The "error" member of a reply line; empty for anything else.
std::string error_of(const std::optional<std::string>& reply) {
  if (!reply) return "<no reply>";
  Json parsed = Json::parse(*reply);
  return parsed.contains("error") ? parsed["error"].get<std::string>() : "";
}

class CtlAccountTest : public ::testing::Test {
 protected:
  CtlAccountTest() {
    cloud.add_account({.id = "stu-ada",
                       .userName = "ada",
                       .password = " pw ",
                       .firstName = "Ada",
                       .lastName = "Obi",
                       .email = "ada@example.org"});
    cloud.add_account({.id = "stu-hall",
                       .userName = "hall",
                       .password = "hall pw",
                       .firstName = "Hall",
                       .lastName = "Owner"});
    // A pack downloaded before anyone signed in.
    const crypto::Key32 key = data.data_key;
    data.with_store([key](Runtime& rt, db::Db& db) {
      testing::TestPack pack{.subject = "Physics",
                             .questions = testing::questions_of(testing::numbered("p", 2))};
      rt.block_on(db.write([pack, key](SQLite::Database& c) { testing::write_pack(c, pack, key); }));
    });
  }

  std::unique_ptr<CtlProcess> start() {
    auto p = std::make_unique<CtlProcess>(
        CtlProcess::Options{.program = VELLIX_CTL_PROGRAM, .data_dir = data.path()});
    EXPECT_TRUE(p->wait_ready()) << p->stderr_text();
    return p;
  }

  static void stop(std::unique_ptr<CtlProcess>& p) {
    p->close_input();
    EXPECT_EQ(p->wait(), 0) << p->stderr_text();
    p.reset();
  }

  std::size_t probes() const {
    std::size_t n = 0;
    for (const auto& r : cloud.requests()) n += r.method == "GET";
    return n;
  }

  std::optional<std::string> setting(const char* key) {
    std::optional<std::string> out;
    data.with_store([&](Runtime& rt, db::Db& db) { out = rt.block_on(db::get_setting(db, key)); });
    return out;
  }

  fake::FakeCloud cloud;
  testing::CtlDataDir data;
};

TEST_F(CtlAccountTest, SignInCentreEntrySignOutAndTheLockThroughTheDriver) {
  auto p = start();
  const Json packs = ok_of(p->command("list_packs", R"({"refresh":false})"));
  ASSERT_EQ(packs.size(), 1u);

  // The endpoint, trimmed.
  EXPECT_EQ(ok_of(p->command("set_api_endpoint", Json{{"endpoint", "  " + cloud.endpoint() + "\t"}}.dump())),
            Json());
  // Texts that cannot be an endpoint are refused, and the stored one stays.
  const std::string too_long = "https://example.invalid/" + std::string(2049 - 24, 'a');
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"ftp://127.0.0.1/graphql", "The cloud address does not begin with http:// or https://."},
      {"127.0.0.1:8080/graphql", "The cloud address does not begin with http:// or https://."},
      {" file:///etc/passwd ", "The cloud address does not begin with http:// or https://."},
      {too_long, "The cloud address is longer than 2048 bytes."},
  };
  for (const auto& [text, refusal] : refused) {
    EXPECT_EQ(error_of(p->command("set_api_endpoint", Json{{"endpoint", text}}.dump())), refusal) << text;
  }
  EXPECT_EQ(ok_of(p->command("app_status"))["apiEndpoint"], cloud.endpoint());

  // A personal sign-in: the name trimmed, the password as typed, no bearer
  // token on a first sign-in.
  Json status = ok_of(p->command("personal_sign_in", R"({"username":" ada ","password":" pw "})"));
  auto logins = cloud.requests("desktopLogin");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].variables, (Json{{"u", "ada"}, {"p", " pw "}}));
  EXPECT_FALSE(logins[0].header("Authorization"));
  EXPECT_EQ(status["mode"], "personal");
  EXPECT_EQ(status["me"], (Json{{"id", "stu-ada"},
                                {"username", "ada"},
                                {"firstName", "Ada"},
                                {"lastName", "Obi"},
                                {"email", "ada@example.org"}}));
  EXPECT_EQ(status["setupDone"], true);
  EXPECT_EQ(status["apiEndpoint"], cloud.endpoint());
  EXPECT_EQ(status["device"]["platform"], "linux");
  EXPECT_EQ(ok_of(p->command("app_status")), status);
  const std::string device_id = status["device"]["deviceId"];
  // A check-in now, so that none is due when the driver starts again.
  EXPECT_EQ(ok_of(p->command("check_in"))["resultsSent"], 0);
  stop(p);

  // A restart is still signed in.
  cloud.clear_requests();
  p = start();
  ASSERT_TRUE(testing::eventually([&] { return probes() >= 1; })) << "the start-up task's probe";
  EXPECT_EQ(ok_of(p->command("check_in"))["resultsSent"], 0);
  EXPECT_EQ(cloud.requests("desktopCheckIn").size(), 1u);

  // The cloud ends the session; reauth signs in again with the stored name.
  cloud.expire_tokens();
  EXPECT_EQ(error_of(p->command("check_in")), "NEEDS_PASSWORD");
  cloud.clear_requests();
  EXPECT_EQ(ok_of(p->command("reauth", R"({"password":" pw "})")),
            Json::parse(R"({"resultsSent":0,"theoryMarked":0,"seatsUpdated":0,"packsWithUpdates":0})"));
  ASSERT_EQ(cloud.requests("desktopLogin").size(), 1u);
  EXPECT_EQ(cloud.requests("desktopLogin")[0].variables, (Json{{"u", "ada"}, {"p", " pw "}}));
  EXPECT_EQ(cloud.requests("desktopCheckIn").size(), 1u);
  EXPECT_EQ(error_of(p->command("reauth", R"({"password":"pw"})")),
            "BAD_LOGIN: Wrong user name or password.");

  EXPECT_EQ(ok_of(p->command("forgot_password", R"({"email":" ada@example.org "})")), Json());
  EXPECT_EQ(cloud.requests("requestPasswordReset").back().variables, (Json{{"e", "ada@example.org"}}));

  // A centre account whose centre names this computer: set up at once.
  cloud.set_centre("hall", Json{{"id", "centre-hall"},
                                {"name", "Bright Hall"},
                                {"state", "Lagos"},
                                {"phone", "0800"},
                                {"ownerUsername", "hall"},
                                {"createdAt", "2026-01-01T00:00:00Z"},
                                {"device",
                                 {{"deviceId", device_id},
                                  {"machineLabel", "desk"},
                                  {"platform", "linux"},
                                  {"lastCheckInAt", nullptr}}},
                                {"seats", Json::array()}});
  status = ok_of(p->command("centre_sign_in", R"({"username":"hall","password":"hall pw"})"));
  EXPECT_EQ(status["mode"], "centre");
  EXPECT_EQ(status["setupDone"], true);
  EXPECT_EQ(status["me"]["username"], "hall");
  EXPECT_EQ(status["centre"]["id"], "centre-hall");
  EXPECT_EQ(status["centre"]["hostname"], nullptr);

  // A personal sign-in on the former centre changes only the mode.
  status = ok_of(p->command("personal_sign_in", R"({"username":"ada","password":" pw "})"));
  EXPECT_EQ(status["mode"], "personal");
  EXPECT_EQ(status["centre"], nullptr);
  stop(p);
  EXPECT_EQ(setting(db::setting::kSetupDone), "1");
  EXPECT_EQ(Json::parse(setting(db::setting::kCentre).value_or("null"))["id"], "centre-hall");

  // Sign-out keeps the endpoint and the packs.
  p = start();
  status = ok_of(p->command("sign_out"));
  EXPECT_EQ(status["mode"], "none");
  EXPECT_EQ(status["me"], nullptr);
  EXPECT_EQ(status["setupDone"], false);
  EXPECT_EQ(status["apiEndpoint"], cloud.endpoint());
  EXPECT_EQ(ok_of(p->command("list_packs", R"({"refresh":false})")), packs);
  EXPECT_EQ(error_of(p->command("check_in")), "NEEDS_PASSWORD");

  // The app lock: unlocked for whoever set the PIN, locked after a restart.
  EXPECT_EQ(error_of(p->command("set_admin_pin", R"({"pin":"12a4"})")), "The PIN is 4 digits.");
  EXPECT_EQ(ok_of(p->command("set_admin_pin", R"({"pin":"2580"})")), Json());
  status = ok_of(p->command("app_status"));
  EXPECT_EQ(status["adminLockOn"], true);
  EXPECT_EQ(status["locked"], false);
  stop(p);
  p = start();
  EXPECT_EQ(ok_of(p->command("app_status"))["locked"], true);
  EXPECT_EQ(ok_of(p->command("unlock_app", R"({"pin":"0000"})")), false);
  EXPECT_EQ(ok_of(p->command("app_status"))["locked"], true);
  EXPECT_EQ(ok_of(p->command("unlock_app", R"({"pin":"2580"})")), true);
  EXPECT_EQ(ok_of(p->command("app_status"))["locked"], false);
  EXPECT_EQ(p->stderr_text().find("2580"), std::string::npos) << "the PIN is never logged";

  // An endpoint of spaces removes the setting: the built-in endpoint is
  // used again, and this fake is no longer asked.
  EXPECT_EQ(ok_of(p->command("set_api_endpoint", R"({"endpoint":" \t "})")), Json());
  EXPECT_EQ(ok_of(p->command("app_status"))["apiEndpoint"], std::string(db::default_api_endpoint()));
  cloud.clear_requests();
  EXPECT_TRUE(error_of(p->command("personal_sign_in", R"({"username":"ada","password":" pw "})"))
                  .starts_with("Couldn't reach Vellix: "));
  EXPECT_TRUE(cloud.requests().empty());
  stop(p);
  EXPECT_EQ(setting(db::setting::kApiEndpoint), std::nullopt);
}

}  // namespace
}  // namespace vellix
