// A learner sits an exam end to end against the headless driver: the driver
// runs a set-up centre from a seeded data directory (so it starts its LAN
// presence), a learner signs in, starts, answers, submits and reviews an
// exam over HTTP, and the centre watches and ends learners through the
// driver's room commands.
//
// The test runs inside a private network namespace of its own
// (support/netns.hpp), so the centre's interface scan and mDNS
// announcement reach nothing of the machine. No bus or Avahi daemon runs
// there, so the announcement fails and learners use the address. Where no
// namespace can be made the test is skipped with a message.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "db/engine.hpp"
#include "db/seats.hpp"
#include "db/settings.hpp"
#include "records/centre.hpp"
#include "server/learner_fixture.hpp"
#include "server/raw_client.hpp"
#include "support/ctl_data_dir.hpp"
#include "support/ctl_process.hpp"
#include "support/netns.hpp"
#include "support/pack_store.hpp"
#include "support/session_store.hpp"

namespace vellix::server::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vellix::testing::ok_of;
using namespace std::chrono_literals;

// A centre computer's data directory: a set-up centre with one seat (ada,
// PIN 1111) and a downloaded Physics pack.
class CentreDir : public vellix::testing::CtlDataDir {
 public:
  CentreDir() {
    with_store([key = data_key](Runtime& rt, db::Db& db) {
      vellix::testing::TestPack pack{.subject = "Physics",
                                     .questions = vellix::testing::questions_of({"p1", "p2", "p3"})};
      rt.block_on(db.write([pack, key](SQLite::Database& c) { vellix::testing::write_pack(c, pack, key); }));
      rt.block_on(db::set_setting(db, "mode", "centre"));
      rt.block_on(db::set_setting(db, "setupDone", "1"));
      rt.block_on(db::set_json_setting(
          db, db::setting::kCentre,
          records::CentreStored{
              .id = "c1", .name = "Lekki", .state = "Lagos", .phone = "0800", .ownerUsername = "o"}));
      db::Seat seat;
      seat.id = "seat-a";
      seat.number = 1;
      seat.studentId = "st-1";
      seat.username = "ada";
      seat.fullName = "Ada Obi";
      seat.assignedAt = "2026-01-05T08:00:00.000Z";
      seat.assignedBy = "owner";
      rt.block_on(db::upsert_seats(db, {seat}));
    });
    exec("UPDATE Seat SET pinHash = '" + cheap_hash("1111") + "' WHERE id = 'seat-a'");
  }
};

// The learner server's port from the driver's ready line.
std::uint16_t port_of(const std::string& log) {
  constexpr std::string_view kReady = "ready; local server 0.0.0.0:";
  auto at = log.find(kReady);
  if (at == std::string::npos) return 0;
  return static_cast<std::uint16_t>(std::atoi(log.c_str() + at + kReady.size()));
}

struct Learner {
  std::uint16_t port;
  std::string token;

  Reply call(std::string_view method, std::string_view target, std::optional<std::string> body = {}) const {
    std::string extra = "Authorization: Bearer " + token + "\r\n";
    if (body) extra += "Content-Type: application/json\r\n";
    auto r = fetch(port, request(method, target, body.value_or(""), extra));
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(Reply{});
  }
  json ok(std::string_view method, std::string_view target, std::optional<std::string> body = {}) const {
    Reply r = call(method, target, std::move(body));
    EXPECT_EQ(r.status, 200u) << method << " " << target << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
};

TEST(LearnerEndToEnd, SitReviewAndEndThroughTheDriver) {
  if (vellix::testing::run_in_private_namespace()) return;
  vellix::testing::PrivateNetwork net;
  ASSERT_NO_FATAL_FAILURE(net.set_up());

  CentreDir data;
  vellix::testing::CtlProcess ctl(
      {.program = VELLIX_CTL_PROGRAM, .data_dir = data.path(), .env = {"VELLIX_FILE_KEYS=1"}});
  ASSERT_TRUE(ctl.wait_ready()) << ctl.stderr_text();
  const std::uint16_t port = port_of(ctl.stderr_text());
  ASSERT_NE(port, 0) << ctl.stderr_text();
  // A centre starts its LAN presence; with no daemon reachable the
  // announcement fails and learners use the address.
  EXPECT_TRUE(vellix::testing::eventually(
      [&] { return ctl.stderr_text().find("mDNS advertise failed") != std::string::npos; }, 10s))
      << ctl.stderr_text();

  // Sign in and sit an exam.
  auto signed_in = fetch(port, request("POST", "/api/sign-in", R"({"username":" ADA ","pin":"1111"})",
                                       "Content-Type: application/json\r\n"));
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 200u) << signed_in->body;
  const Learner ada{port, json::parse(signed_in->body)["token"].get<std::string>()};
  EXPECT_EQ(ada.ok("GET", "/api/catalogue")["subjects"], json::parse(R"({"jamb":["Physics"]})"));
  json view = ada.ok("POST", "/api/sessions", R"({"exam":"jamb","subjects":["Physics"],"year":null})");
  const std::string id = view["id"];
  ASSERT_EQ(view["questions"].size(), 3u);
  std::int64_t index = 0;
  for (const auto& q : view["questions"]) {
    const std::string qid = q["id"];
    EXPECT_EQ(ada.ok("GET", fmt::format("/api/sessions/{}/q/{}", id, qid))["text"],
              "Question " + qid + " v1");
    // "B" is right; the last question is left unanswered.
    if (index < 2) {
      json answered = ada.ok("POST", fmt::format("/api/sessions/{}/answer", id),
                             json{{"questionId", qid}, {"option", 1}, {"current", index}}.dump());
      EXPECT_EQ(answered["timeUp"], false);
    }
    ++index;
  }
  EXPECT_EQ(ada.ok("POST", fmt::format("/api/sessions/{}/goto", id), R"({"index":2})"),
            json::parse(R"({"ok":true})"));
  EXPECT_EQ(ada.ok("POST", "/api/heartbeat")["sessionId"], id);

  // The centre sees the learner in the room.
  json room = ok_of(ctl.command("live"));
  ASSERT_EQ(room.size(), 1u) << room;
  EXPECT_EQ(room[0]["fullName"], "Ada Obi");
  EXPECT_EQ(room[0]["machine"], "Computer at 127.0.0.1");
  EXPECT_EQ(room[0]["exam"], "JAMB");
  EXPECT_EQ(room[0]["answered"], 2);
  EXPECT_EQ(room[0]["total"], 3);

  // Submit and review.
  json submitted = ada.ok("POST", fmt::format("/api/sessions/{}/submit", id));
  EXPECT_EQ(submitted["status"], "submitted");
  EXPECT_EQ(submitted["result"]["correct"], 2);
  EXPECT_EQ(submitted["result"]["unanswered"], 1);
  json detail = ada.ok("GET", fmt::format("/api/results/{}", id));
  EXPECT_EQ(detail["result"], submitted["result"]);
  EXPECT_EQ(ada.ok("GET", "/api/results").size(), 1u);
  json me = ada.ok("GET", "/api/me");
  EXPECT_EQ(me["centreName"], "Lekki");
  EXPECT_EQ(me["recent"][0]["id"], id);
  EXPECT_EQ(me["seat"]["practices"], 1);

  // The centre ends the learner's next exam: submitted automatically, the
  // learner signed out.
  const std::string second =
      ada.ok("POST", "/api/sessions", R"({"exam":"jamb","subjects":["Physics"]})")["id"];
  EXPECT_EQ(ctl.command("end_learner", R"({"seatId":"seat-a"})"), R"({"ok": 1})");
  Reply after = ada.call("GET", "/api/me");
  EXPECT_EQ(after.status, 401u);
  EXPECT_EQ(json::parse(after.body, nullptr, false)["code"], "SIGNED_OUT");
  EXPECT_EQ(ok_of(ctl.command("live")), json::array());
  json results = ok_of(ctl.command("centre_results"));
  ASSERT_EQ(results.size(), 2u) << results;
  EXPECT_EQ(results[0]["id"], second);
  EXPECT_EQ(results[1]["id"], id);
  EXPECT_EQ(ctl.command("end_learner", R"({"seatId":"nobody"})"), R"({"ok": 0})");

  ctl.close_input();
  EXPECT_EQ(ctl.wait(), 0) << ctl.stderr_text();
}

}  // namespace
}  // namespace vellix::server::testing
