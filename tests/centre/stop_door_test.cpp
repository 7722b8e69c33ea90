// A centre stopped while its learners are busy, through the real learner
// server on 127.0.0.1 and a running timekeeper: while the cloud holds the
// stop call the door is closed, so a learner who signs in again or submits
// is answered 503 and an exam whose time runs out meanwhile is not submitted
// (the timekeeper skips its ticks); nothing is finished behind the stop's
// last count, and the stop clears the centre.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "centre/pins.hpp"
#include "centre_fixture.hpp"
#include "cloud/http.hpp"
#include "commands/centre_commands.hpp"
#include "db/sessions.hpp"
#include "exam/timekeeper.hpp"
#include "server/local_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/pack_store.hpp"

namespace vellix::centre {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class StopDoorTest : public testing::CentreFixture {
 protected:
  void SetUp() override {
    seated_centre(testing::Json::array(
        {testing::fake_seat("s1", 1, "ada.k", "Ada King"), testing::fake_seat("s2", 2, "bola", "Bola Ade")}));
    run(db::set_setting(app->db, db::setting::kSetupDone, "1"));
    const std::string hash = crypto::hash_pin("2580");
    for (const char* seat : {"s1", "s2"}) run(save_seat_pin(app->db, seat, hash, app->clock_ptr()));
    testing::TestPack pack{.subject = "Physics", .questions = testing::questions_of({"p1", "p2", "p3"})};
    crypto::Key32 key = app->data_key;
    run(app->db.write([pack, key](SQLite::Database& c) { testing::write_pack(c, pack, key); }));

    server.emplace(server::start_local_server(
        rt, app, testing::loopback_listener(rt, boost::asio::socket_base::max_listen_connections)));
    port = server->local_endpoint()->port();
    timekeeper.emplace(exam::Timekeeper::start(rt.executor(), app, 50ms));
  }

  void TearDown() override {
    if (timekeeper) run(timekeeper->stop());
    if (server) {
      server->stop();
      run(server->wait());
    }
  }

  cloud::HttpResult post(const std::string& path, const json& body, std::optional<std::string> token = {}) {
    cloud::HttpRequest request{.method = "POST",
                               .url = "http://127.0.0.1:" + std::to_string(port) + path,
                               .body = body.dump(),
                               .content_type = "application/json",
                               .timeout = 20s};
    if (token) request.bearer.emplace(std::move(*token));
    return cloud::http_exchange(request);
  }

  cloud::HttpResult sign_in(const std::string& username) {
    return post("/api/sign-in", {{"username", username}, {"pin", "2580"}, {"force", true}});
  }

  // Signs the learner in; the token.
  std::string sign_in_as(const std::string& username) {
    cloud::HttpResult r = sign_in(username);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return json::parse(r.body)["token"].get<std::string>();
  }

  std::string start_exam(const std::string& token) {
    cloud::HttpResult r = post("/api/sessions", {{"exam", "jamb"}, {"subjects", {"Physics"}}, {"year", nullptr}},
                               token);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body)["id"].get<std::string>();
  }

  std::optional<server::LocalServer> server;
  std::optional<exam::Timekeeper> timekeeper;
  std::uint16_t port = 0;
};

TEST_F(StopDoorTest, WhileTheStopCallIsHeldLearnersAreRefusedAndTheTimekeeperSkipsItsTicks) {
  log::init("info,vellix_core::timekeeper=debug");
  const std::string ada_token = sign_in_as("ada.k");
  const std::string ada = start_exam(ada_token);
  const std::string bola = start_exam(sign_in_as("bola"));
  const std::int64_t allowed = run(db::get_session(app->db, bola))->durationSec;
  // Long enough for everything below to happen while it is held, even on a
  // loaded machine; the last check below makes sure it did.
  cloud.set_fault("desktopCentreStop", fake::Fault{.delay = 4000ms});

  log::Capture logs;
  auto skipped_ticks = [&logs] {
    const auto lines = logs.lines();
    return std::count(lines.begin(), lines.end(),
                      "DEBUG vellix_core::timekeeper: timekeeper: a reset is under way; tick skipped");
  };
  std::future<account::AppStatus> stop =
      boost::asio::co_spawn(rt.executor(), commands::centre_stop(app, blocking()), boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopCentreStop").size() == 1; }));

  // While the cloud holds the call: Ada signs in again and submits, and
  // every exam's time runs out under the ticking timekeeper.
  for (const cloud::HttpResult& refused :
       {sign_in("ada.k"), post("/api/sessions/" + ada + "/submit", json::object(), ada_token)}) {
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(json::parse(refused.body)["code"], "NOT_A_CENTRE") << refused.body;
  }
  const auto skipped_before = skipped_ticks();
  mono->advance(static_cast<double>(allowed) + 1);
  // Two more skipped ticks: at least one of them began after the clock moved.
  ASSERT_TRUE(testing::eventually([&] { return skipped_ticks() >= skipped_before + 2; }));
  for (const std::string& id : {ada, bola}) {
    EXPECT_EQ(run(db::get_session(app->db, id))->status, "in_progress") << id;
  }
  EXPECT_EQ(stop.wait_for(0s), std::future_status::timeout) << "all of this while the stop call was held";

  ASSERT_EQ(stop.wait_for(20s), std::future_status::ready);
  EXPECT_NO_THROW(stop.get());
  EXPECT_FALSE(logs.contains("time up for"));
  EXPECT_TRUE(cloud.received_results().empty());
  EXPECT_EQ(rows("Session"), 0);
  EXPECT_EQ(app->learner_count(), 0u);
}

}  // namespace
}  // namespace vellix::centre
