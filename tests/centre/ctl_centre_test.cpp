// The centre through the headless driver against the in-process fake cloud:
// sign-in, set-up, seats given and given again, a learner signing in on
// 127.0.0.1 with each PIN, a PIN reset, and the stop, which keeps every
// result the cloud has not acknowledged and succeeds once it does. The
// driver's default offline network environment announces nothing; one test
// runs the driver on a real network inside a private namespace.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/sessions.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "records/result.hpp"
#include "support/ctl_data_dir.hpp"
#include "support/ctl_process.hpp"
#include "support/netns.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_store.hpp"
#include "sync/check_in_fixture.hpp"

namespace vellix {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::CtlProcess;
using testing::ok_of;

std::string error_of(const std::optional<std::string>& reply) {
  if (!reply) return "<no reply>";
  Json parsed = Json::parse(*reply);
  return parsed.contains("error") ? parsed["error"].get<std::string>() : "<ok: " + *reply + ">";
}

// The learner server's port from the driver's ready line.
std::uint16_t port_of(const std::string& log) {
  constexpr std::string_view kReady = "ready; local server 0.0.0.0:";
  auto at = log.find(kReady);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::atoi(log.c_str() + at + kReady.size()));
}

std::string sign_in_request(const std::string& username, const std::string& pin) {
  const std::string body = Json{{"username", username}, {"pin", pin}}.dump();
  return fmt::format(
      "POST /api/sign-in HTTP/1.1\r\nHost: centre\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
}

std::string catalogue_request(const std::string& token) {
  return testing::http_get("/api/catalogue", "Authorization: Bearer " + token + "\r\n");
}

class CtlCentreTest : public ::testing::Test {
 protected:
  CtlCentreTest() {
    cloud.add_account(
        {.id = "stu-hall", .userName = "hall", .password = "pw", .firstName = "Hall", .lastName = "Owner"});
    data.with_store([this](Runtime& rt, db::Db& db) {
      rt.block_on(db::set_setting(db, db::setting::kApiEndpoint, cloud.endpoint()));
    });
  }

  std::unique_ptr<CtlProcess> start(std::vector<std::string> env = {"VELLIX_FILE_KEYS=1",
                                                                    "VELLIX_TEST_OFFLINE_NETWORK=1"}) {
    auto p = std::make_unique<CtlProcess>(
        CtlProcess::Options{.program = VELLIX_CTL_PROGRAM, .data_dir = data.path(), .env = std::move(env)});
    EXPECT_TRUE(p->wait_ready()) << p->stderr_text();
    port = port_of(p->stderr_text());
    EXPECT_NE(port, 0) << p->stderr_text();
    return p;
  }

  static void stop(std::unique_ptr<CtlProcess>& p) {
    p->close_input();
    EXPECT_EQ(p->wait(), 0) << p->stderr_text();
    p.reset();
  }

  // A learner's sign-in on the centre: the token, or the error code.
  std::pair<unsigned, Json> learner_sign_in(const std::string& username, const std::string& pin,
                                            const std::string& address = "127.0.0.1") {
    auto reply = testing::http_exchange(address, port, sign_in_request(username, pin));
    EXPECT_TRUE(reply);
    if (!reply) return {0, Json()};
    return {reply->status, Json::parse(reply->body, nullptr, false)};
  }

  unsigned catalogue_status(const std::string& token) {
    auto reply = testing::http_exchange("127.0.0.1", port, catalogue_request(token));
    return reply ? reply->status : 0;
  }

  std::size_t count(const char* op) const { return cloud.requests(op).size(); }

  fake::FakeCloud cloud;
  testing::CtlDataDir data;
  std::uint16_t port = 0;
};

TEST_F(CtlCentreTest, SetUpSeatRePinAndStopWithoutLosingAResult) {
  auto p = start();
  Json status = ok_of(p->command("centre_sign_in", R"({"username":" hall ","password":"pw"})"));
  EXPECT_EQ(status["mode"], "centre");
  EXPECT_EQ(status["setupDone"], false);
  status = ok_of(p->command("centre_setup", R"({"name":" Hall ","state":"Lagos","phone":"0800"})"));
  EXPECT_EQ(status["setupDone"], true);
  EXPECT_EQ(status["centre"]["name"], "Hall");

  Json seats = ok_of(p->command("seats"));
  ASSERT_EQ(seats.size(), 3u) << seats.dump();
  const std::string seat = seats[0]["id"];
  EXPECT_EQ(seats[0]["owner"], nullptr);

  // Given to Ada: she signs in with the slip's PIN.
  Json rows = Json::array({{{"seatId", seat}, {"fullName", " Ada Obi "}, {"username", " ADA "}}});
  Json given = ok_of(p->command("assign_seats", Json{{"rows", rows}}.dump()));
  ASSERT_EQ(given.size(), 1u) << given.dump();
  EXPECT_EQ(given[0]["seat"]["owner"]["username"], "ada");
  const std::string first_pin = given[0]["pin"];
  auto [first_status, first] = learner_sign_in("ada", first_pin);
  ASSERT_EQ(first_status, 200u) << first.dump();
  const std::string token = first["token"];
  EXPECT_EQ(catalogue_status(token), 200u);

  // Given again: the old PIN and Ada's token are refused.
  given = ok_of(p->command("assign_seats", Json{{"rows", rows}}.dump()));
  ASSERT_EQ(given.size(), 1u);
  const std::string second_pin = given[0]["pin"];
  EXPECT_EQ(catalogue_status(token), 401u);
  if (second_pin != first_pin) EXPECT_EQ(learner_sign_in("ada", first_pin).second["code"], "WRONG_PIN");

  // A PIN reset: only the new PIN works.
  Json reset = ok_of(p->command("reset_pin", Json{{"seatId", seat}, {"website", false}}.dump()));
  const std::string third_pin = reset["pin"];
  EXPECT_EQ(reset["note"], nullptr);
  if (third_pin != second_pin) EXPECT_EQ(learner_sign_in("ada", second_pin).second["code"], "WRONG_PIN");
  auto [third_status, third] = learner_sign_in("ada", third_pin);
  EXPECT_EQ(third_status, 200u) << third.dump();
  stop(p);

  // 150 finished results while the driver is stopped; the cloud takes them
  // but acknowledges none from here on. The restart's automatic check-in
  // sends some of them.
  data.with_store([](Runtime& rt, db::Db& db) {
    for (int i = 0; i < 150; ++i)
      rt.block_on(db::insert_session(db, testing::finished_desktop_session(fmt::format("r{:03}", i), "2026-03-01T09:20:00.000Z")));
  });
  cloud.withhold_acks(true);
  const std::size_t before_restart = count("desktopCheckIn");
  p = start();
  ASSERT_TRUE(testing::eventually([&] { return count("desktopCheckIn") > before_restart; }, 20s))
      << p->stderr_text();
  EXPECT_EQ(error_of(p->command("centre_stop")),
            "150 result(s) have not been sent to Vellix yet, and sending failed: Vellix did not accept them");
  EXPECT_EQ(count("desktopCentreStop"), 0u);
  status = ok_of(p->command("app_status"));
  EXPECT_EQ(status["mode"], "centre");
  EXPECT_EQ(ok_of(p->command("seats")).size(), 3u);
  EXPECT_EQ(ok_of(p->command("sync_info"))["resultsWaiting"], 150);

  // Acknowledgements back: check-ins until none remain, then the stop call.
  cloud.clear_requests();
  cloud.withhold_acks(false);
  status = ok_of(p->command("centre_stop"));
  EXPECT_EQ(status["mode"], "none");
  std::vector<std::string> ops;
  for (const auto& r : cloud.requests()) {
    if (!r.operation.empty()) ops.push_back(r.operation);
  }
  EXPECT_EQ(ops, (std::vector<std::string>{"desktopCheckIn", "desktopCheckIn", "desktopCentreStop"}));
  EXPECT_EQ(ok_of(p->command("app_status"))["mode"], "none");
  EXPECT_EQ(ok_of(p->command("seats")), Json::array());
  stop(p);
}

// Set-up on a real network inside a private namespace: the LAN presence
// registers the address, and a learner on another device signs in there.
TEST(CtlCentreOnTheLan, SetUpAnnouncesAndALearnerSignsInFromAnotherDevice) {
  if (testing::run_in_private_namespace()) return;
  testing::PrivateNetwork net;
  ASSERT_NO_FATAL_FAILURE(net.set_up());
  ASSERT_NO_FATAL_FAILURE(net.start_bus());
  ASSERT_NO_FATAL_FAILURE(net.start_avahi());
  testing::PeerDevice& peer = net.peer();
  ASSERT_NO_FATAL_FAILURE(peer.start());

  fake::FakeCloud cloud;
  cloud.add_account(
      {.id = "stu-hall", .userName = "hall", .password = "pw", .firstName = "Hall", .lastName = "Owner"});
  testing::CtlDataDir data;
  data.with_store([&](Runtime& rt, db::Db& db) {
    rt.block_on(db::set_setting(db, db::setting::kApiEndpoint, cloud.endpoint()));
  });
  CtlProcess p({.program = VELLIX_CTL_PROGRAM, .data_dir = data.path(), .env = {"VELLIX_FILE_KEYS=1"}});
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  const std::uint16_t port = port_of(p.stderr_text());
  ASSERT_NE(port, 0);

  ok_of(p.command("centre_sign_in", R"({"username":"hall","password":"pw"})"));
  Json status = ok_of(p.command("centre_setup", R"({"name":"Hall","state":"Lagos","phone":"0800"})"));
  EXPECT_EQ(status["setupDone"], true);
  // The snapshot was taken before the LAN presence; the next one shows it.
  const std::string address = fmt::format("http://{}:{}", net.layout().address, port);
  ASSERT_TRUE(testing::eventually(
      [&] {
        return ok_of(p.command("app_status"))["centre"]["address"].get<std::string>().starts_with(address);
      },
      15s))
      << ok_of(p.command("app_status")).dump();
  EXPECT_TRUE(testing::tool_eventually_shows(peer.in({"avahi-browse", "-rpt", "_vellix._tcp"}),
                                             net.layout().address, 20s))
      << net.logs();

  Json seat = ok_of(p.command("seats"))[0];
  Json rows = Json::array({{{"seatId", seat["id"]}, {"fullName", "Ada Obi"}, {"username", "ada"}}});
  const std::string pin = ok_of(p.command("assign_seats", Json{{"rows", rows}}.dump()))[0]["pin"];
  auto reply = peer.http(port, sign_in_request("ada", pin));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u) << reply->body;
  p.close_input();
  EXPECT_EQ(p.wait(), 0) << p.stderr_text();
}

}  // namespace
}  // namespace vellix
