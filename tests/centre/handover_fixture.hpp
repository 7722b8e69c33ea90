/*
 * Gives each hand-over test the same starting centre and one set of helpers. SetUp seats two
 * seats, marks setup done, stores Ada's PIN hash and writes a three-question Physics pack. Learner
 * calls go over HTTP to the loopback server, so start_server must run before any of them. Store
 * reads go through the app's database, and the two free functions search the fake cloud's request
 * log by position.
 */
#pragma once
// A centre with two seats (seat 1 Ada King's, "ada.k", PIN 2580; seat 2
// empty) over a real store, the in-process fake cloud and, once started,
// the real learner server on 127.0.0.1, with the learner calls and the
// store reads the hand-over tests use.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "centre/pins.hpp"
#include "centre/seats.hpp"
#include "centre_fixture.hpp"
#include "cloud/http.hpp"
#include "commands/centre_commands.hpp"
#include "commands/error_text.hpp"
#include "commands/room_commands.hpp"
#include "exam/session.hpp"
#include "server/local_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/pack_store.hpp"
#include "support/task_outcome.hpp"

namespace vellix::centre::handover {

using namespace std::chrono_literals;
using testing::Json;

// Plain PIN whose hash SetUp stores for seat s1, so signing in as "ada.k" with it succeeds.
inline constexpr char kAdaPin[] = "2580";
// Body of POST /api/sessions used by started(); its one subject matches the pack SetUp writes.
inline constexpr char kPhysics[] = R"({"exam":"jamb","subjects":["Physics"],"year":null})";
inline constexpr char kSeatChangingBody[] =
    R"({"code":"SEAT_CHANGING","error":"This seat is being given to another student. Ask the centre."})";

// Derived fixtures that hold cloud calls release them in their own TearDown and then call this
// class's TearDown.
class SeatHandoverTest : public testing::CentreFixture {
 protected:
  void SetUp() override {
    seated_centre(
        Json::array({testing::fake_seat("s1", 1, "ada.k", "Ada King"), testing::fake_seat("s2", 2)}));
    // Marks setup as done, so the centre starts past its setup step.
    run(db::set_setting(app->db, db::setting::kSetupDone, "1"));
    run(save_seat_pin(app->db, "s1", crypto::hash_pin(kAdaPin), app->clock_ptr()));
    testing::TestPack pack{.subject = "Physics",
                           .questions = testing::questions_of(testing::numbered("p", 3))};
    // The pack is captured by value into the write closure with the app's data key, so the
    // questions p1 to p3 are stored under that key.
    run(app->db.write([pack, key = app->data_key](db::Connection& c) { testing::write_pack(c, pack, key); }));
  }

  void TearDown() override {
    // Only a started server is stopped; waiting for it makes its connections finish before the
    // fixture is torn down.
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
    // Fixed ids and times make the row the same on every run: p1 answered with option 1, a 1800 s
    // exam started at 09:00.
    s.questionIdsJson = R"(["p1","p2","p3"])";
    s.answersJson = R"({"p1":1})";
    s.typedJson = "{}";
    s.startedAt = "2026-03-01T09:00:00.000Z";
    s.durationSec = 1800;
    s.status = running ? "in_progress" : "submitted";
    if (!running) {
      // A finished exam gets a submit time 20 minutes after its start and a stored result, so it
      // counts as submitted but not yet sent.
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
    // A 60 s timer for the running exam, so its time can run out while a test waits.
    app->timer_start("ada-run", 60);
    app->put_learner("tok-ada", LearnerSession{.seatId = "s1", .username = "ada.k", .fullName = "Ada King"});
  }

  db::Session session(const std::string& id) {
    auto row = run(db::get_session(app->db, id));
    // Throws instead of returning nothing, so a test reading a missing session fails at once.
    if (!row) throw std::runtime_error("no session " + id);
    return *row;
  }

  std::vector<records::SeatCredential> give(std::string seat, std::string full, std::string user) {
    std::vector<records::NewOwner> rows{
        {.seatId = std::move(seat), .fullName = std::move(full), .username = std::move(user)}};
    // Runs the give to its end; an error thrown by the command reaches the test.
    return run(commands::assign_seats(app, std::move(rows)));
  }

  std::string give_outcome(std::string seat, std::string full, std::string user) {
    std::vector<records::NewOwner> rows{
        {.seatId = std::move(seat), .fullName = std::move(full), .username = std::move(user)}};
    // Gives the command's outcome as text (for example "ok" or the refusal shown to the user)
    // instead of throwing.
    return outcome(commands::assign_seats(app, std::move(rows)));
  }

  // Lets go every seat call a test may have held at the fake cloud.
  void release_held_seat_calls() {
    for (const char* op : {"desktopSeatsAssign", "desktopSeatChangeRequest", "desktopSeatWebsitePassword"}) {
      cloud.release(op);
    }
  }

  // ---- the learner server ----
  void start_server() {
    // The learner server listens on a loopback port; the port is kept because learner_call builds
    // every URL from it, and it stays 0 until this has run.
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
    // Only calls given a token carry a bearer header; sign-in sends none.
    if (token) request.bearer = Secret(*token);
    return cloud::http_exchange(request);
  }

  cloud::HttpResult learner_sign_in(const std::string& username, const std::string& pin) {
    return learner_call("POST", "/api/sign-in", Json{{"username", username}, {"pin", pin}}.dump());
  }

  // Signs in through the server; the token.
  std::string signed_in(const std::string& username, const std::string& pin) {
    const cloud::HttpResult r = learner_sign_in(username, pin);
    EXPECT_EQ(r.status, 200) << r.body;
    // On failure the status is checked and an empty string is returned, so callers can assert on
    // emptiness instead of catching a parse error.
    return r.status == 200 ? Json::parse(r.body)["token"].get<std::string>() : std::string();
  }

  // Starts a Physics exam through the server; its id.
  std::string started(const std::string& token) {
    const cloud::HttpResult r = learner_call("POST", "/api/sessions", kPhysics, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? Json::parse(r.body)["id"].get<std::string>() : std::string();
  }

  int answer(const std::string& token, const std::string& session, const char* question) {
    return learner_call("POST", "/api/sessions/" + session + "/answer",
                        Json{{"questionId", question}, {"option", 1}}.dump(), token)
        .status;
  }

  std::int64_t count(const std::string& where) {
    return run(app->db.read([where](db::Connection& c) {
      // The condition is pasted into the SQL text, so callers pass fixed literals such as "seatId
      // = 's1'".
      return c.execAndGet("SELECT COUNT(*) FROM Session WHERE " + where).getInt64();
    }));
  }

  // Seat assignment as a task of its own; its outcome as the page reads it.
  std::future<std::string> give_in_background(std::vector<records::NewOwner> rows) {
    return testing::outcome_in_background(rt, commands::assign_seats(app, std::move(rows)));
  }

  bool seat_assigned_logged() {
    for (const std::string& line : usage_lines()) {
      if (line.starts_with("seat_assigned")) return true;
    }
    return false;
  }

  std::optional<server::LocalServer> server;
  std::uint16_t port = 0;
};

// The index in the fake's log of the first check-in that carried `session`.
inline std::optional<std::size_t> check_in_carrying(const std::vector<fake::Recorded>& log,
                                                    const std::string& session) {
  // Only check-in requests are searched, each through the "results" list under the "i" variable;
  // the first match's index lets tests order it against other logged calls.
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].operation != "desktopCheckIn") continue;
    for (const auto& r : log[i].variables["i"]["results"]) {
      if (r["clientSessionId"] == session) return i;
    }
  }
  return std::nullopt;
}

inline std::optional<std::size_t> first_of(const std::vector<fake::Recorded>& log,
                                           const std::string& operation) {
  // First index of the operation in the log, or nothing if it never went out.
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].operation == operation) return i;
  }
  return std::nullopt;
}

}  // namespace vellix::centre::handover
