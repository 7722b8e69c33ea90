// The learner exam routes over real HTTP with learners signed in: who may
// reach a session (a seat's new owner none of its former owner's), the
// catalogue, starting (a refused start keeping the running exam), answering
// and moving, time after a restart, submission and the heartbeat.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "commands/room_commands.hpp"
#include "exam/open_pack.hpp"
#include "server/exam_fixture.hpp"
#include "server/learner_replies.hpp"
#include "support/read_gate.hpp"

namespace vellix::server::testing {
namespace {

using vellix::testing::numbered;
using vellix::testing::questions_of;
using json = nlohmann::json;

// The exact reply body for a session that exists but is not the caller's, whether it belongs to
// another seat or to no seat at all (the desktop's).
constexpr std::string_view kNotYours = R"({"code":"NOT_YOURS","error":"That exam is not yours."})";
constexpr std::string_view kNotFound = R"({"code":"NOT_FOUND","error":"Exam not found."})";

// Built with nlohmann's dump rather than written out, so the text matches the server's replies
// byte for byte: the default json object keeps keys sorted, putting "code" before "error", and any
// quote in the message is escaped the same way.
std::string bad_request(std::string_view message) {
  return json{{"code", "BAD_REQUEST"}, {"error", message}}.dump();
}

// Every route that names a session; {} is the session id.
struct SessionRoute {
  std::string_view method;
  std::string_view path;
  // The JSON sent with the route; nullopt sends no body, and `call` then adds no Content-Type
  // either.
  std::optional<std::string_view> body;
};
// Covers reading, question view, answering, moving, submitting and the result. The bodies name
// question p1 and index 1, which the first test's three-question pack holds, so a refusal can only
// come from the access checks and never from a bad body.
const SessionRoute kSessionRoutes[] = {
    {"GET", "/api/sessions/{}", std::nullopt},
    {"GET", "/api/sessions/{}/q/p1", std::nullopt},
    {"POST", "/api/sessions/{}/answer", R"({"questionId":"p1","option":1})"},
    {"POST", "/api/sessions/{}/goto", R"({"index":1})"},
    {"POST", "/api/sessions/{}/submit", std::nullopt},
    {"GET", "/api/results/{}", std::nullopt},
};

// Sends every session route for `session` through `send(method, target,
// body)` and expects `status` and `body` of each reply.
template <class Send>
void expect_every_session_route(Send send, const std::string& session, unsigned status,
                                std::string_view body) {
  for (const SessionRoute& route : kSessionRoutes) {
    // fmt::runtime is needed because the path is a runtime string_view, not a compile-time format
    // string; "{}" becomes the session id.
    const std::string target = fmt::format(fmt::runtime(route.path), session);
    SCOPED_TRACE(target);
    // `send` fixes the token, so one helper serves any learner.
    Reply r = send(route.method, target, route.body);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
  }
}

// Refusals must come from the sign-in, centre and owner checks before any session is read or
// changed, and the body parse must come first of all.
TEST_F(LearnerApiTest, SessionRoutesServeOnlyTheLearnersOwnSessionsAndRefuseBeforeReading) {
  store_pack({.subject = "Physics", .questions = questions_of({"p1", "p2", "p3"})});
  const std::string ada = learner("ada", "1111");
  const std::string bola = learner("bola", "2222");
  const std::string mine = start_exam(ada, kPhysics)["id"].get<std::string>();
  // A desktop session: surface "me" and no seat. session_of still gives it Ada's name, so the
  // refusal below rests on the missing seat, not the username.
  insert(session_of("desk", "me", std::nullopt, "in_progress", std::nullopt, std::nullopt));

  struct Who {
    std::optional<std::string> token;
    std::string session;
    unsigned status;
    // An empty body means any well-formed SIGNED_OUT reply passes, since the unsigned replies'
    // text is not pinned here.
    std::string body;  // exact, or "" for any SIGNED_OUT reply
  };
  const Who cases[] = {
      {bola, mine, 403, std::string(kNotYours)},   // another seat's
      {ada, "desk", 403, std::string(kNotYours)},  // the desktop's: no seat
      {ada, "nope", 404, std::string(kNotFound)},
      {std::nullopt, mine, 401, ""},
      {"not-a-token", mine, 401, ""},
  };
  // Taken before the loop, so a refused answer, goto or submit that wrote anything shows up in the
  // comparison at the end.
  const db::Session before = row(mine);
  // Six routes times five callers: thirty requests, each of which must be refused.
  for (const SessionRoute& route : kSessionRoutes) {
    for (const Who& c : cases) {
      const std::string target = fmt::format(fmt::runtime(route.path), c.session);
      SCOPED_TRACE(target + " as " + c.token.value_or("nobody"));
      Reply r = call(route.method, target, c.token, route.body);
      EXPECT_EQ(r.status, c.status) << r.body;
      // Errors are JSON too, never plain text.
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      if (c.body.empty()) {
        EXPECT_EQ(json::parse(r.body, nullptr, false)["code"], "SIGNED_OUT") << r.body;
      } else {
        EXPECT_EQ(r.body, c.body);
      }
    }
  }
  EXPECT_EQ(row(mine), before) << "a refused request changed the session";
  // Ada's refused submit of the desktop session must not have closed it.
  EXPECT_EQ(row("desk").status, "in_progress");

  // With the sessions unreadable, the sign-in and centre checks still answer
  // first: they read no session.
  exec("ALTER TABLE Session RENAME TO SessionAway");
  for (const SessionRoute& route : kSessionRoutes) {
    const std::string target = fmt::format(fmt::runtime(route.path), mine);
    SCOPED_TRACE(target);
    EXPECT_EQ(call(route.method, target, std::nullopt, route.body).status, 401u);
    Reply failed = call(route.method, target, ada, route.body);
    EXPECT_EQ(failed.status, 500u) << failed.body;
    EXPECT_EQ(json::parse(failed.body, nullptr, false)["code"], "ERROR") << failed.body;
  }
  // With setup marked undone, each route answers 503 NOT_A_CENTRE. The table is still renamed, so
  // any session read would give 500 instead; 503 proves the centre check comes before it.
  set_setting("setupDone", "0");
  auto as_ada = [&](std::string_view method, const std::string& target,
                    std::optional<std::string_view> body) { return call(method, target, ada, body); };
  expect_every_session_route(as_ada, mine, 503, kNotACentre);
  // The body is read before anything else, whatever the token.
  Reply unread = call("POST", fmt::format("/api/sessions/{}/answer", mine), std::nullopt, R"({"option":1})");
  EXPECT_EQ(unread.status, 422u) << unread.body;
  // The table gets its name back, so the store is whole again for the fixture.
  exec("ALTER TABLE SessionAway RENAME TO Session");
}

TEST_F(LearnerApiTest, CatalogueOfTheDownloadedPacks) {
  const std::string ada = learner("ada", "1111");
  struct Case {
    std::string name;
    std::vector<TestPack> packs;
    std::string reply;
  };
  // Years come newest first, and each year appears once across overlapping ranges: 2015 to 2020
  // with 2018 to 2023 gives the nine years 2023 down to 2015. aiExamYear stays "2027" in every
  // case.
  const Case cases[] = {
      {"no pack", {}, R"({"aiExamYear":"2027","subjects":{},"years":{}})"},
      {"overlapping waec ranges give each year once",
       {{.exam = "waec", .subject = "Physics", .years = "2015 to 2020"},
        {.exam = "waec", .subject = "Biology", .years = "2018 to 2023"}},
       R"({"aiExamYear":"2027","subjects":{"waec":["Biology","Physics"]},)"
       R"("years":{"waec":["2023","2022","2021","2020","2019","2018","2017","2016","2015"]}})"},
      {"a falling range gives an empty list, one year none",
       {{.subject = "Physics", .years = "2020 to 2018"},
        {.exam = "ai", .subject = "Chemistry", .years = "2019"}},
       R"({"aiExamYear":"2027","subjects":{"ai":["Chemistry"],"jamb":["Physics"]},"years":{"jamb":[]}})"},
      {"packs not downloaded are absent",
       {{.subject = "Physics", .years = "2019 to 2020"},
        {.subject = "Biology", .key = TestPack::Key::none},
        {.exam = "waec", .subject = "Economics", .years = "2010 to 2011", .key = TestPack::Key::none}},
       R"({"aiExamYear":"2027","subjects":{"jamb":["Physics"]},"years":{"jamb":["2020","2019"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty pack store, so only its own packs reach the catalogue.
    exec("DELETE FROM Question; DELETE FROM Pack;");
    for (const TestPack& p : c.packs) store_pack(p);
    Reply r = call("GET", "/api/catalogue", ada);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST_F(LearnerApiTest, StartCurrentAndQuestionViews) {
  const std::string kFetched = "https://cdn.example.org/q/photo.PNG";
  store_pack({.subject = "Physics",
              .questions = {{.id = "p1", .imageUrl = kFetched},
                            {.id = "p2", .imageUrl = "https://cdn.example.org/q/missing.png"},
                            {.id = "p3"}}});
  std::filesystem::create_directories(app->pictures_dir);
  // Writes a picture file under the name picture_file_name gives p1's URL, so p1's picture counts
  // as present and is served as a path of this server. p2's file is never written, so its URL goes
  // out unchanged.
  std::ofstream(app->pictures_dir / exam::picture_file_name(kFetched)) << "png";
  // A downloaded pack with no questions is what drives the third refusal, which names the year
  // even though the body asks for "2020".
  store_pack({.subject = "Chemistry"});  // downloaded, but holds no question
  const std::string ada = learner("ada", "1111");
  const std::string bola = learner("bola", "2222");

  // Every failure of a start is 400 with its own text.
  struct Refused {
    std::string body;
    std::string message;
  };
  const Refused refused[] = {
      {R"({"exam":"jamb","subjects":[],"year":null})", "Pick at least one subject."},
      {R"({"exam":"jamb","subjects":["Biology"],"year":null})",
       "Biology is not downloaded on this computer yet."},
      {R"({"exam":"jamb","subjects":["Chemistry"],"year":"2020"})",
       "No Chemistry questions are on this computer for that year. Download the questions first."},
  };
  for (const Refused& c : refused) {
    Reply r = call("POST", "/api/sessions", ada, c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.body, bad_request(c.message));
  }
  // None of the refused starts left a current session behind.
  EXPECT_EQ(call("GET", "/api/session", ada).body, "null");

  // A learner's jamb start keeps no theory; the session is the seat's.
  json view = start_exam(ada, R"({"exam":"jamb","subjects":["Physics"],"year":null,"withTheory":true})");
  const std::string id = view["id"];
  EXPECT_EQ(view["config"], json::parse(R"({"surface":"learn","exam":"jamb","subjects":["Physics"],)"
                                        R"("year":null,"withTheory":false})"));
  EXPECT_EQ(view["seatId"], "seat-a");
  EXPECT_EQ(view["displayName"], "Ada Obi");
  // The machine name comes from the client address, here the loopback.
  EXPECT_EQ(row(id).machine, "Computer at 127.0.0.1");
  // /api/session gives the same view as the session's own route.
  EXPECT_EQ(call("GET", "/api/session", ada).body,
            call("GET", fmt::format("/api/sessions/{}", id), ada).body);
  EXPECT_EQ(call("GET", "/api/session", bola).body, "null");

  // The question view: no answer or explanation, the picture as a path of
  // this server only when it is here.
  struct Question {
    std::string qid;
    unsigned status;
    std::string body;
  };
  // The local path under which p1's picture is served.
  const std::string fetched_path = "/assets/" + exam::picture_file_name(kFetched);
  const Question questions[] = {
      {"p1", 200,
       R"({"id":"p1","subject":"Physics","kind":"obj","text":"Question p1 v1",)"
       R"("options":["one","two","three","four"],"imageUrl":")" +
           fetched_path + R"("})"},
      {"p2", 200,
       R"({"id":"p2","subject":"Physics","kind":"obj","text":"Question p2 v1",)"
       R"("options":["one","two","three","four"],"imageUrl":"https://cdn.example.org/q/missing.png"})"},
      {"p3", 200,
       R"({"id":"p3","subject":"Physics","kind":"obj","text":"Question p3 v1",)"
       R"("options":["one","two","three","four"],"imageUrl":null})"},
      {"c1", 400, bad_request("That question is not in this exam.")},
  };
  for (const Question& q : questions) {
    Reply r = call("GET", fmt::format("/api/sessions/{}/q/{}", id, q.qid), ada);
    EXPECT_EQ(r.status, q.status) << q.qid;
    EXPECT_EQ(r.body, q.body);
  }
  // A pack removed after the start: its questions are no longer here.
  exec("DELETE FROM Question; DELETE FROM Pack;");
  app->clear_open_packs();
  Reply gone = call("GET", fmt::format("/api/sessions/{}/q/p1", id), ada);
  EXPECT_EQ(gone.status, 400u);
  EXPECT_EQ(gone.body, bad_request("Question not on this computer."));
}

TEST_F(LearnerApiTest, AnswerAndGotoFollowTheRulesInOrder) {
  store_pack({.subject = "Physics", .questions = questions_of(numbered("p", 5))});
  const std::string ada = learner("ada", "1111");
  json view = start_exam(ada, kPhysics);
  const std::string id = view["id"];
  const std::vector<std::string> q = question_ids(view);
  ASSERT_EQ(q.size(), 5u);
  const std::string answer_path = fmt::format("/api/sessions/{}/answer", id);
  const std::string goto_path = fmt::format("/api/sessions/{}/goto", id);

  std::string accented;
  // 20,001 copies of é at two UTF-8 bytes each make 40,002 bytes. `cut` keeps the first 40,000
  // bytes, which is 20,000 whole code points, so the cap is counted in code points.
  for (int i = 0; i < 20001; ++i) accented += "\u00e9";  // two bytes each
  const std::string cut = accented.substr(0, 40000);

  // With the clock not yet moved, remainingSec is the full 1800 s.
  constexpr std::string_view kOk = R"({"ok":true,"remainingSec":1800.0,"timeUp":false})";
  struct Step {
    std::string name;
    std::string path;
    json body;
    unsigned status;
    std::string reply;
    // The stored progress afterwards.
    json answers;
    json typed;
    std::int64_t current;
  };
  // Steps run in order against one session, and each states the whole stored progress afterwards.
  // A refused step leaves the previous values, for example "option -1" with current 3 still leaves
  // current at 0.
  const std::vector<Step> steps = {
      {"option 4 is stored",
       answer_path,
       {{"questionId", q[0]}, {"option", 4}, {"current", 0}},
       200,
       std::string(kOk),
       {{q[0], 4}},
       json::object(),
       0},
      {"option 5 is not an option",
       answer_path,
       {{"questionId", q[0]}, {"option", 5}},
       400,
       bad_request("Not an option."),
       {{q[0], 4}},
       json::object(),
       0},
      {"option -1 is not an option",
       answer_path,
       {{"questionId", q[1]}, {"option", -1}, {"current", 3}},
       400,
       bad_request("Not an option."),
       {{q[0], 4}},
       json::object(),
       0},
      {"the question comes before the option",
       answer_path,
       {{"questionId", "c1"}, {"option", 7}},
       400,
       bad_request("That question is not in this exam."),
       {{q[0], 4}},
       json::object(),
       0},
      {"a typed answer",
       answer_path,
       {{"questionId", q[1]}, {"typed", " x "}, {"option", nullptr}},
       200,
       std::string(kOk),
       {{q[0], 4}},
       {{q[1], " x "}},
       0},
      {"a blank typed answer clears it",
       answer_path,
       {{"questionId", q[1]}, {"typed", " \t\u3000"}},
       200,
       std::string(kOk),
       {{q[0], 4}},
       json::object(),
       0},
      {"20,001 code points keep 20,000",
       answer_path,
       {{"questionId", q[2]}, {"typed", accented}},
       200,
       std::string(kOk),
       {{q[0], 4}},
       {{q[2], cut}},
       0},
      {"current past the end is the last",
       answer_path,
       {{"questionId", q[3]}, {"current", 1000}},
       200,
       std::string(kOk),
       {{q[0], 4}},
       {{q[2], cut}},
       4},
      {"current below 0 is 0",
       answer_path,
       {{"questionId", q[3]}, {"option", 0}, {"current", -3}},
       200,
       std::string(kOk),
       {{q[0], 4}, {q[3], 0}},
       {{q[2], cut}},
       0},
      {"no current keeps the stored one",
       answer_path,
       {{"questionId", q[3]}},
       200,
       std::string(kOk),
       {{q[0], 4}, {q[3], 0}},
       {{q[2], cut}},
       0},
      {"goto", goto_path, {{"index", 3}}, 200, R"({"ok":true})", {{q[0], 4}, {q[3], 0}}, {{q[2], cut}}, 3},
      {"goto past the end",
       goto_path,
       {{"index", 99}},
       200,
       R"({"ok":true})",
       {{q[0], 4}, {q[3], 0}},
       {{q[2], cut}},
       4},
      {"goto -1",
       goto_path,
       {{"index", -1}},
       200,
       R"({"ok":true})",
       {{q[0], 4}, {q[3], 0}},
       {{q[2], cut}},
       0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Reply r = call("POST", s.path, ada, s.body.dump());
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, s.reply);
    db::Session stored = row(id);
    EXPECT_EQ(json::parse(stored.answersJson), s.answers);
    EXPECT_EQ(json::parse(stored.typedJson), s.typed);
    EXPECT_EQ(stored.current, s.current);
  }

  // Time is up but the timekeeper has not submitted yet: still saved.
  mono->advance(1900);
  Reply late = call("POST", answer_path, ada, json{{"questionId", q[4]}, {"option", 2}}.dump());
  EXPECT_EQ(late.body, R"({"ok":true,"remainingSec":0.0,"timeUp":true})");
  EXPECT_EQ(json::parse(row(id).answersJson)[q[4]], 2);
  EXPECT_DOUBLE_EQ(row(id).timeUsedSec, 1900);

  // Submitted: the status comes before the question; goto is still ok and
  // changes nothing.
  ASSERT_EQ(call("POST", fmt::format("/api/sessions/{}/submit", id), ada).status, 200u);
  const db::Session submitted = row(id);
  // c1 and option 9 are both wrong, but the submitted status is reported first.
  Reply after = call("POST", answer_path, ada, R"({"questionId":"c1","option":9})");
  EXPECT_EQ(after.status, 400u);
  EXPECT_EQ(after.body, bad_request("This exam has already been submitted."));
  Reply moved = call("POST", goto_path, ada, R"({"index":2})");
  EXPECT_EQ(moved.status, 200u);
  EXPECT_EQ(moved.body, R"({"ok":true})");
  // The goto replied ok, but the stored row is unchanged.
  EXPECT_EQ(row(id), submitted);
}

TEST_F(LearnerApiTest, AfterARestartTheHeartbeatStartsNoTimerAndTheNextAnswerResumes) {
  store_pack({.subject = "Physics", .questions = questions_of(numbered("p", 3))});
  const std::string ada = learner("ada", "1111");
  json view = start_exam(ada, kPhysics);
  const std::string id = view["id"];
  const std::string first = question_ids(view)[0];
  // 100 s used leaves 1700 s.
  mono->advance(100);
  ASSERT_EQ(
      call("POST", fmt::format("/api/sessions/{}/answer", id), ada, json{{"questionId", first}}.dump()).body,
      R"({"ok":true,"remainingSec":1700.0,"timeUp":false})");

  // As after a restart: no timer in memory; the program was closed 500 s.
  ASSERT_TRUE(app->timer_stop(id));
  mono->advance(500);
  const std::string beat = fmt::format(
      R"({{"ok":true,"remainingSec":1700.0,"serverTime":"2026-03-01T09:30:05+00:00","sessionId":"{}"}})", id);
  // The heartbeat reports the stored 1700 s, and serverTime comes from the fixture's clock.
  EXPECT_EQ(call("POST", "/api/heartbeat", ada).body, beat);
  // timer_elapsed gives the fallback -1 when no timer exists, so this checks the heartbeat created
  // none.
  EXPECT_EQ(app->timer_elapsed(id, -1), -1) << "the heartbeat started a timer";
  mono->advance(20);
  // Another 20 s later the heartbeat still says 1700, since nothing is timing the exam.
  EXPECT_EQ(call("POST", "/api/heartbeat", ada).body, beat);

  // The next answer times the exam again from the stored 100 s.
  EXPECT_EQ(
      call("POST", fmt::format("/api/sessions/{}/answer", id), ada, json{{"questionId", first}}.dump()).body,
      R"({"ok":true,"remainingSec":1700.0,"timeUp":false})");
  mono->advance(10);
  // Ten seconds into the resumed timer: 1700 - 10 = 1690.
  EXPECT_EQ(json::parse(call("POST", "/api/heartbeat", ada).body)["remainingSec"], 1690.0);
}

TEST_F(LearnerApiTest, SubmitTwiceGivesTheSameViewMarkedOnceAndTheHeartbeatThenHasNoExam) {
  store_pack({.subject = "Physics", .questions = questions_of(numbered("p", 3))});
  const std::string ada = learner("ada", "1111");
  json view = start_exam(ada, kPhysics);
  const std::string id = view["id"];
  const std::string first = question_ids(view)[0];
  ASSERT_EQ(call("POST", fmt::format("/api/sessions/{}/answer", id), ada,
                 json{{"questionId", first}, {"option", 1}}.dump())
                .status,
            200u);

  // The second submit finds the exam already submitted and must give back the same view, not an
  // error.
  Reply once = call("POST", fmt::format("/api/sessions/{}/submit", id), ada);
  Reply twice = call("POST", fmt::format("/api/sessions/{}/submit", id), ada);
  EXPECT_EQ(once.status, 200u);
  EXPECT_EQ(once.header("Content-Type"), "application/json");
  EXPECT_EQ(once.body, twice.body);
  json submitted = json::parse(once.body);
  EXPECT_EQ(submitted["status"], "submitted");
  // The single answer given, option 1 on the first question, is marked as one correct answer.
  EXPECT_EQ(submitted["result"]["correct"], 1);
  EXPECT_EQ(submitted["remainingSec"], 0.0);
  // The same view as the session route answers.
  EXPECT_EQ(call("GET", fmt::format("/api/sessions/{}", id), ada).body, once.body);

  // Two submits, but exactly one session_submit usage row: marking and counting happen once.
  int marked = 0;
  for (const UsageRow& u : usage()) marked += u.kind == "session_submit";
  EXPECT_EQ(marked, 1);

  // With the exam submitted, the heartbeat has no session and no remaining time.
  EXPECT_EQ(call("POST", "/api/heartbeat", ada).body,
            R"({"ok":true,"remainingSec":null,"serverTime":"2026-03-01T09:30:05+00:00","sessionId":null})");
  EXPECT_EQ(call("GET", "/api/session", ada).body, "null");
}

// A start refused for any reason leaves the running exam open and the store
// as it was: the refusals are found before the running exam is closed.
TEST_F(LearnerApiTest, ARefusedStartLeavesTheRunningExamAndTheStoreAsTheyWere) {
  store_pack({.subject = "Physics", .questions = questions_of(numbered("p", 3))});
  // A downloaded pack with no questions, used for a refusal that only comes up after Physics has
  // passed.
  store_pack({.subject = "Music"});  // downloaded, but holds no question
  const std::string ada = learner("ada", "1111");
  json view = start_exam(ada, kPhysics);
  const std::string running = view["id"];
  ASSERT_EQ(answer(ada, view, 0, 2), 200u);
  // The whole store, every table, taken before the refusals, so any write by a refused start is
  // caught.
  const std::string store_before = store_dump();
  const std::string view_before = call("GET", "/api/session", ada).body;

  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"exam":"jamb","subjects":["Chemistry"],"year":null})",
       "Chemistry is not downloaded on this computer yet."},
      {R"({"exam":"jamb","subjects":["Physics","Music"],"year":null})",
       "No Music questions are on this computer for that year. Download the questions first."},
      {R"({"exam":"jamb","subjects":[],"year":null})", "Pick at least one subject."},
  };
  for (const auto& [body, message] : refused) {
    Reply r = call("POST", "/api/sessions", ada, body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, bad_request(message));
    // After each refusal the store and the current view are exactly as before.
    EXPECT_EQ(store_dump(), store_before) << body;
    EXPECT_EQ(call("GET", "/api/session", ada).body, view_before) << body;
  }
  // The running exam is still open, the heartbeat names it, and it can still be submitted.
  EXPECT_EQ(row(running).status, "in_progress");
  EXPECT_EQ(json::parse(call("POST", "/api/heartbeat", ada).body)["sessionId"], running);
  EXPECT_EQ(call("POST", fmt::format("/api/sessions/{}/submit", running), ada).status, 200u);
}

// Ada's start is let in while the computer is a centre; before it stores
// her exam (held at its pack read, its packs marked) the computer goes over
// to personal practice. Her start is then answered as any request is on a
// computer that is no centre, and nothing is stored or counted.
TEST_F(LearnerApiTest, AStartThatMeetsPersonalModeIsAnsweredAsNoCentre) {
  store_pack({.subject = "Physics", .questions = questions_of(numbered("p", 3))});
  const std::string ada = learner("ada", "1111");
  // Dropping the open packs makes the start read its pack from the store, where the gate below can
  // hold it.
  app->clear_open_packs();
  const std::string store_before = store_dump();
  std::future<Reply> starting;
  {
    // While the gate lives, store reads wait until passed one at a time; leaving the block
    // releases them.
    vellix::testing::ReadGate gate(rt, app->db);
    // The start runs on its own thread, because it blocks at the gate while this thread changes
    // the mode.
    starting = std::async(std::launch::async, [&] { return call("POST", "/api/sessions", ada, kPhysics); });
    ASSERT_TRUE(vellix::testing::eventually([&] { return gate.waiting() == 1; }));  // her sign-in and seat
    // The sign-in and seat read passes, so the start has been let in as a centre request.
    ASSERT_TRUE(gate.pass_one());
    ASSERT_TRUE(vellix::testing::eventually([&] { return gate.waiting() == 1; }));  // the pack, marked
    // The start is held at its pack read when the computer turns to personal practice.
    set_setting("mode", "personal");
  }
  // The wait is bounded so a hung start fails the test instead of blocking it.
  ASSERT_EQ(starting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Reply r = starting.get();
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"code":"NOT_A_CENTRE","error":"This computer is not running a CBT centre."})");
  // Centre mode is put back so the checks below are answered normally.
  set_setting("mode", "centre");
  // Nothing was stored or counted by the start that met personal mode.
  EXPECT_EQ(store_dump(), store_before);
  EXPECT_EQ(call("GET", "/api/session", ada).body, "null");
}

// Seat A passes from Ada to Dan after Ada submitted one exam there and left
// another running: nothing of Ada's reaches Dan by any route, her running
// exam is neither closed nor shown, and Dan sits his own exam as anyone does.
TEST_F(LearnerApiTest, ASeatsNewOwnerReachesNothingOfTheFormerOwnersExams) {
  store_pack({.subject = "Physics", .questions = questions_of(numbered("p", 3))});
  const std::string ada = learner("ada", "1111");
  json first = start_exam(ada, kPhysics);
  const std::string ada_done = first["id"];
  ASSERT_EQ(answer(ada, first, 0, 1), 200u);
  ASSERT_EQ(call("POST", fmt::format("/api/sessions/{}/submit", ada_done), ada).status, 200u);
  json second = start_exam(ada, kPhysics);
  const std::string ada_running = second["id"];
  ASSERT_EQ(answer(ada, second, 1, 3), 200u);

  // The seat is given to Dan, with a PIN of his own.
  exec(
      "UPDATE Seat SET username = 'dan', fullName = 'Dan New', studentId = 'st-dan', pinFails = 0 "
      "WHERE id = 'seat-a'");
  set_pin_hash("seat-a", cheap_hash("3333"));
  // Both of Ada's rows are saved before Dan does anything, to prove later that none of his calls
  // touch them.
  const db::Session done_before = row(ada_done), running_before = row(ada_running);
  const std::string dan = learner("dan", "3333");

  // Nothing of Ada's: no running exam, no results, no practice figures.
  EXPECT_EQ(call("GET", "/api/session", dan).body, "null");
  json beat = json::parse(call("POST", "/api/heartbeat", dan).body);
  EXPECT_TRUE(beat["sessionId"].is_null()) << beat;
  EXPECT_TRUE(beat["remainingSec"].is_null()) << beat;
  EXPECT_EQ(call("GET", "/api/results", dan).body, "[]");
  json me = json::parse(call("GET", "/api/me", dan).body);
  EXPECT_EQ(me["recent"], json::array());
  EXPECT_EQ(me["seat"]["practices"], 0);
  EXPECT_TRUE(me["seat"]["lastPracticeAt"].is_null()) << me;
  EXPECT_EQ(me["seat"]["owner"]["username"], "dan");
  auto as_dan = [&](std::string_view method, const std::string& target,
                    std::optional<std::string_view> body) { return call(method, target, dan, body); };
  // Both of Ada's exams, the submitted one and the running one, are refused on every route as not
  // Dan's.
  expect_every_session_route(as_dan, ada_done, 403, kNotYours);
  expect_every_session_route(as_dan, ada_running, 403, kNotYours);
  // The live room lists only Dan, with no exam: Ada's running exam is not shown as his.
  std::vector<commands::LiveLearner> room = rt.block_on(commands::live(app));
  ASSERT_EQ(room.size(), 1u);
  EXPECT_EQ(room[0].username, "dan");
  EXPECT_EQ(room[0].exam, std::nullopt);

  // Dan's own exam, end to end; Ada's running one is not closed by his start.
  json own = start_exam(dan, kPhysics);
  const std::string mine = own["id"];
  EXPECT_EQ(own["username"], "dan");
  // Dan's start leaves Ada's running exam exactly as it was; it is not closed as a seat's previous
  // exam.
  EXPECT_EQ(row(ada_running), running_before);
  EXPECT_EQ(json::parse(call("GET", "/api/session", dan).body)["id"], mine);
  EXPECT_EQ(json::parse(call("POST", "/api/heartbeat", dan).body)["sessionId"], mine);
  room = rt.block_on(commands::live(app));
  ASSERT_EQ(room.size(), 1u);
  // The room shows the exam in capitals, with the three questions of the pack.
  EXPECT_EQ(room[0].exam, "JAMB");
  EXPECT_EQ(room[0].total, 3);
  const std::string target = fmt::format("/api/sessions/{}", mine);
  // Dan answers option 1 at index 2, which the submission below marks as one correct answer.
  EXPECT_EQ(answer(dan, own, 2, 1), 200u);
  EXPECT_EQ(call("POST", target + "/goto", dan, R"({"index":2})").status, 200u);
  EXPECT_EQ(call("GET", target, dan).status, 200u);
  EXPECT_EQ(call("GET", target + "/q/" + question_ids(own)[0], dan).status, 200u);
  json submitted = json::parse(call("POST", target + "/submit", dan).body);
  EXPECT_EQ(submitted["status"], "submitted");
  EXPECT_EQ(submitted["result"]["correct"], 1);
  EXPECT_EQ(call("GET", "/api/session", dan).body, "null");

  // Dan's results list holds only his own exam.
  json results = json::parse(call("GET", "/api/results", dan).body);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["id"], mine);
  EXPECT_EQ(results[0]["username"], "dan");
  Reply detail = call("GET", fmt::format("/api/results/{}", mine), dan);
  EXPECT_EQ(detail.status, 200u);
  EXPECT_EQ(json::parse(detail.body)["result"]["correct"], 1);
  me = json::parse(call("GET", "/api/me", dan).body);
  ASSERT_EQ(me["recent"].size(), 1u);
  EXPECT_EQ(me["recent"][0]["id"], mine);
  EXPECT_EQ(me["seat"]["practices"], 1);

  // Ada's exams are as she left them, and still hers.
  EXPECT_EQ(row(ada_done), done_before);
  EXPECT_EQ(row(ada_running), running_before);
  EXPECT_EQ(row(ada_running).username, "ada");
}

}  // namespace
}  // namespace vellix::server::testing
