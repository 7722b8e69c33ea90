// A learner sign-in with the old PIN that is still running while the PIN
// reset of its seat runs, through the real learner server on 127.0.0.1: its
// token does not outlive the reset, and a wrong PIN counted meanwhile does
// not replace the reset's 0. The hashing pool's permits, held by the test,
// line the two up: the reset waits for its hash first, the sign-in holds the
// seat's lock and waits for its check after it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <vector>

#include "centre/pins.hpp"
#include "centre_fixture.hpp"
#include "cloud/http.hpp"
#include "runtime/hashing_pool.hpp"
#include "server/local_server.hpp"
#include "support/hashing_hold.hpp"
#include "support/loopback_listener.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix::centre {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class PinRaceTest : public testing::CentreFixture {
 protected:
  void SetUp() override {
    seated_centre(testing::Json::array({testing::fake_seat("s1", 1, "ada.k", "Ada King")}));
    run(db::set_setting(app->db, db::setting::kSetupDone, "1"));
    run(save_seat_pin(app->db, "s1", crypto::hash_pin("2580"), app->clock_ptr()));

    server.emplace(server::start_local_server(
        rt, app, testing::loopback_listener(rt, boost::asio::socket_base::max_listen_connections)));
    port = server->local_endpoint()->port();
  }

  void TearDown() override {
    hashing.release();
    if (server) {
      server->stop();
      run(server->wait());
    }
  }

  std::future<cloud::HttpResult> sign_in_async(std::string pin) {
    nlohmann::json body = {{"username", "ADA.K"}, {"pin", pin}};
    cloud::HttpRequest request{.method = "POST",
                               .url = "http://127.0.0.1:" + std::to_string(port) + "/api/sign-in",
                               .body = body.dump(),
                               .content_type = "application/json",
                               .timeout = 20s};
    return std::async(std::launch::async, [request] { return cloud::http_exchange(request); });
  }

  // Runs a reset of s1 against a sign-in with `pin` lined up behind it as
  // described above; gives the sign-in's reply and the reset's credential.
  std::pair<cloud::HttpResult, records::SeatCredential> reset_during_sign_in(std::string pin) {
    hashing.hold();
    std::future<records::SeatCredential> reset = boost::asio::co_spawn(
        rt.executor(), reset_seat_pin(app, "s1", false, os_random()), boost::asio::use_future);
    EXPECT_TRUE(eventually([&] { return hashing.waiting() == 1; }));
    std::future<cloud::HttpResult> sign_in = sign_in_async(std::move(pin));
    EXPECT_TRUE(eventually([&] { return hashing.waiting() == 2; }));
    EXPECT_EQ(app->pin_locks.size(), 1u);  // the sign-in holds the seat's lock
    hashing.release_one();                 // one hash at a time from here: the reset's, then the check
    EXPECT_EQ(sign_in.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reset.wait_for(20s), std::future_status::ready);
    hashing.release();
    return {sign_in.get(), reset.get()};
  }

  testing::HashingHold hashing{rt};
  std::optional<server::LocalServer> server;
  std::uint16_t port = 0;
};

TEST_F(PinRaceTest, OldPinSignInRunningDuringTheResetKeepsNoToken) {
  auto [reply, credential] = reset_during_sign_in("2580");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const std::string token = nlohmann::json::parse(reply.body)["token"].get<std::string>();
  EXPECT_FALSE(app->find_learner(token));
  EXPECT_EQ(app->learner_count(), 0u);
  EXPECT_TRUE(pin_works("s1", credential.pin.expose()));
  if (credential.pin.expose() != "2580") EXPECT_FALSE(pin_works("s1", "2580"));
}

TEST_F(PinRaceTest, WrongPinCountedDuringTheResetDoesNotReplaceItsZero) {
  run(db::set_pin_fails(app->db, "s1", 3, std::nullopt));
  auto [reply, credential] = reset_during_sign_in("0007");
  EXPECT_EQ(reply.status, 401) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["code"], "WRONG_PIN");
  auto row = seat("s1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->pinFails, 0);
  EXPECT_TRUE(pin_works("s1", credential.pin.expose()));
}

}  // namespace
}  // namespace vellix::centre
