// A seat that passes from one student to another, by seat assignment or by
// a check-in that brings a new owner from the cloud: the old owner is
// settled first (signed out, running exam submitted under her name, her
// results sent before the seat changes), and the seat starts afresh (her
// PIN opens it for nobody). Over a real store, the in-process fake cloud
// and, for sign-ins, the real learner server on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "centre/pins.hpp"
#include "centre/seats.hpp"
#include "centre_fixture.hpp"
#include "cloud/http.hpp"
#include "commands/centre_commands.hpp"
#include "exam/session.hpp"
#include "server/local_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/pack_store.hpp"

namespace vellix::centre {
namespace {

using namespace std::chrono_literals;
using testing::Json;

constexpr char kAdaPin[] = "2580";

class SeatHandoverTest : public testing::CentreFixture {
 protected:
  void SetUp() override {
    seated_centre(
        Json::array({testing::fake_seat("s1", 1, "ada.k", "Ada King"), testing::fake_seat("s2", 2)}));
    run(db::set_setting(app->db, db::setting::kSetupDone, "1"));
    run(save_seat_pin(app->db, "s1", crypto::hash_pin(kAdaPin), app->clock_ptr()));
    testing::TestPack pack{.subject = "Physics",
                           .questions = testing::questions_of(testing::numbered("p", 3))};
    run(app->db.write([pack, key = app->data_key](db::Connection& c) { testing::write_pack(c, pack, key); }));
  }

  void TearDown() override {
    if (server) {
      server->stop();
      run(server->wait());
    }
  }

  // An exam of Ada's on seat 1: running, or finished and not yet sent.
  db::Session adas_exam(std::string id, bool running) {
    db::Session s;
    s.id = std::move(id);
    s.surface = exam::kLearnSurface;
    s.seatId = "s1";
    s.username = "ada.k";
    s.displayName = "Ada King";
    s.configJson = testing::config_text("jamb", {"Physics"}, false, exam::kLearnSurface);
    s.questionIdsJson = R"(["p1","p2","p3"])";
    s.answersJson = R"({"p1":1})";
    s.typedJson = "{}";
    s.startedAt = "2026-03-01T09:00:00.000Z";
    s.durationSec = 1800;
    s.status = running ? "in_progress" : "submitted";
    if (!running) {
      s.submittedAt = "2026-03-01T09:20:00.000Z";
      s.resultJson = records::result_text(testing::two_subject_result());
    }
    return s;
  }

  // Ada at her seat: a finished result not yet sent, an exam running (and
  // timed), and signed in.
  void ada_at_work() {
    store(adas_exam("ada-done", false));
    store(adas_exam("ada-run", true));
    app->timer_start("ada-run", 60);
    app->put_learner("tok-ada", LearnerSession{.seatId = "s1", .username = "ada.k", .fullName = "Ada King"});
  }

  db::Session session(const std::string& id) {
    auto row = run(db::get_session(app->db, id));
    if (!row) throw std::runtime_error("no session " + id);
    return *row;
  }

  std::vector<records::SeatCredential> give(std::string seat, std::string full, std::string user) {
    std::vector<records::NewOwner> rows{
        {.seatId = std::move(seat), .fullName = std::move(full), .username = std::move(user)}};
    return run(commands::assign_seats(app, std::move(rows)));
  }

  std::string give_outcome(std::string seat, std::string full, std::string user) {
    std::vector<records::NewOwner> rows{
        {.seatId = std::move(seat), .fullName = std::move(full), .username = std::move(user)}};
    return outcome(commands::assign_seats(app, std::move(rows)));
  }

  // ---- the learner server ----
  void start_server() {
    server.emplace(server::start_local_server(rt, app, testing::loopback_listener(rt)));
    port = server->local_endpoint()->port();
  }

  cloud::HttpResult learner_call(std::string method, std::string path, std::string body = {},
                                 std::optional<std::string> token = std::nullopt) {
    cloud::HttpRequest request{.method = std::move(method),
                               .url = "http://127.0.0.1:" + std::to_string(port) + path,
                               .body = std::move(body),
                               .content_type = "application/json",
                               .timeout = 20s};
    if (token) request.bearer = Secret(*token);
    return cloud::http_exchange(request);
  }

  cloud::HttpResult learner_sign_in(const std::string& username, const std::string& pin) {
    return learner_call("POST", "/api/sign-in", Json{{"username", username}, {"pin", pin}}.dump());
  }

  std::optional<server::LocalServer> server;
  std::uint16_t port = 0;
};

// The index in the fake's log of the first check-in that carried `session`.
std::optional<std::size_t> check_in_carrying(const std::vector<fake::Recorded>& log,
                                             const std::string& session) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].operation != "desktopCheckIn") continue;
    for (const auto& r : log[i].variables["i"]["results"]) {
      if (r["clientSessionId"] == session) return i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> first_of(const std::vector<fake::Recorded>& log, const std::string& operation) {
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].operation == operation) return i;
  }
  return std::nullopt;
}

TEST_F(SeatHandoverTest, GivingASeatAwaySubmitsTheOldOwnersExamAndSendsHerResultsFirst) {
  ada_at_work();
  cloud.clear_requests();

  std::vector<records::SeatCredential> given = give("s1", "Dan New", " DAN ");
  ASSERT_EQ(given.size(), 1u);
  ASSERT_TRUE(given[0].seat.owner);
  EXPECT_EQ(given[0].seat.owner->username, "dan");

  // Her running exam was submitted automatically and stays hers.
  db::Session ended = session("ada-run");
  EXPECT_EQ(ended.status, "auto_submitted");
  EXPECT_EQ(ended.username, "ada.k");
  EXPECT_FALSE(app->find_learner("tok-ada"));
  EXPECT_TRUE(app->timer_snapshot().empty());

  // Both her results reached the cloud before the seat was given.
  const std::vector<fake::Recorded> log = cloud.requests();
  const std::optional<std::size_t> assigned = first_of(log, "desktopSeatsAssign");
  ASSERT_TRUE(assigned);
  for (const char* id : {"ada-done", "ada-run"}) {
    const std::optional<std::size_t> sent = check_in_carrying(log, id);
    ASSERT_TRUE(sent) << id;
    EXPECT_LT(*sent, *assigned) << id;
  }
  EXPECT_TRUE(unsent_ids().empty());

  // Her PIN opens the seat no more; Dan's does.
  EXPECT_FALSE(pin_works("s1", kAdaPin));
  EXPECT_TRUE(pin_works("s1", given[0].pin.expose()));
}

TEST_F(SeatHandoverTest, AGiveIsRefusedWhileTheOldOwnersResultsCannotBeSent) {
  const std::string refusal =
      "Seat 1 has results of Ada King not yet sent to Vellix. Sync, then give the seat again.";
  struct Refusing {
    const char* name;
    std::function<void(fake::FakeCloud&, bool)> set;  // on, or back off
  };
  const std::vector<Refusing> clouds = {
      {"check-in refused",
       [](fake::FakeCloud& f, bool on) {
         if (on) {
           f.set_fault("desktopCheckIn", fake::Fault::error("DOWN", "down"));
         } else {
           f.clear_fault("desktopCheckIn");
         }
       }},
      {"results never acknowledged", [](fake::FakeCloud& f, bool on) { f.withhold_acks(on); }},
  };
  store(adas_exam("ada-done", false));
  for (const Refusing& r : clouds) {
    SCOPED_TRACE(r.name);
    r.set(cloud, true);
    cloud.clear_requests();

    EXPECT_EQ(give_outcome("s1", "Dan New", "dan"), refusal);
    EXPECT_TRUE(cloud.requests("desktopSeatsAssign").empty());
    EXPECT_FALSE(cloud.requests("desktopCheckIn").empty());
    std::optional<db::Seat> s1 = seat("s1");
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->username, "ada.k");
    EXPECT_TRUE(pin_works("s1", kAdaPin));
    for (const std::string& line : usage_lines()) EXPECT_FALSE(line.starts_with("seat_assigned")) << line;
    EXPECT_EQ(unsent_ids(), std::vector<std::string>{"ada-done"});
    r.set(cloud, false);
  }

  // The same owner again, whatever the letter case, is no change of hands:
  // nothing to send first, the seat is given (a new PIN).
  cloud.set_fault("desktopCheckIn", fake::Fault::error("DOWN", "down"));
  cloud.clear_requests();
  std::vector<records::SeatCredential> again = give("s1", "Ada King", "ADA.K");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(cloud.requests("desktopCheckIn").empty());
  EXPECT_EQ(unsent_ids(), std::vector<std::string>{"ada-done"});
  EXPECT_FALSE(pin_works("s1", kAdaPin));
}

TEST_F(SeatHandoverTest, ACheckInThatGivesTheSeatToAnotherStudentStartsItAfresh) {
  start_server();
  const cloud::HttpResult signed_in = learner_sign_in("ada.k", kAdaPin);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string token = Json::parse(signed_in.body)["token"].get<std::string>();
  ASSERT_EQ(learner_call("GET", "/api/me", {}, token).status, 200);
  store(adas_exam("ada-done", false));
  store(adas_exam("ada-run", true));
  run(db::set_pin_fails(app->db, "s1", 2, std::nullopt));

  // The cloud now names Dan as seat 1's owner.
  cloud.set_centre("ada", testing::fake_centre(Json::array(
                              {testing::fake_seat("s1", 1, "dan", "Dan New"), testing::fake_seat("s2", 2)})));
  sync::CheckInSummary summary = run(sync::run_check_in(app));
  EXPECT_EQ(summary.seatsUpdated, 2);

  // Ada's PIN signs in as neither of them; her token is gone.
  const cloud::HttpResult as_ada = learner_sign_in("ada.k", kAdaPin);
  EXPECT_EQ(as_ada.status, 403) << as_ada.body;
  EXPECT_EQ(Json::parse(as_ada.body)["code"], "NO_SEAT");
  const cloud::HttpResult as_dan = learner_sign_in("dan", kAdaPin);
  EXPECT_NE(as_dan.status, 200) << as_dan.body;
  EXPECT_EQ(Json::parse(as_dan.body)["code"], "NO_PIN");
  EXPECT_EQ(learner_call("GET", "/api/me", {}, token).status, 401);
  EXPECT_EQ(app->learner_count(), 0u);

  std::optional<db::Seat> s1 = seat("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->username, "dan");
  EXPECT_EQ(s1->pinHash, std::nullopt);
  EXPECT_EQ(s1->pinFails, 0);

  // Her exams stay hers: the finished one as it was, the running one
  // submitted automatically.
  EXPECT_EQ(session("ada-done").username, "ada.k");
  db::Session ended = session("ada-run");
  EXPECT_EQ(ended.status, "auto_submitted");
  EXPECT_EQ(ended.username, "ada.k");

  // A new PIN for Dan opens the seat for him alone.
  records::SeatCredential reset = run(commands::reset_pin(app, "s1", false));
  const cloud::HttpResult dan = learner_sign_in("dan", reset.pin.expose());
  ASSERT_EQ(dan.status, 200) << dan.body;
}

}  // namespace
}  // namespace vellix::centre
