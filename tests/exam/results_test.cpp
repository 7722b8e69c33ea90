/*
 * Tests how finished exams become results. Cloud question records are turned into corrections. A
 * session's result view is built for an exam sat on this computer and for one recorded elsewhere,
 * with its corrections fetched from the cloud only when online and signed in. The time used is
 * checked, and past results are merged, sorted and capped. The fixture stores a three-question
 * Physics pack and writes a picture file for only the first question's image before any session is
 * inserted, so results can tell a fetched picture from one that is not.
 */
#include "exam/results.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/log.hpp"
#include "exam/session.hpp"
#include "exam/submit.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "records/remote_exam.hpp"
#include "support/http_environment.hpp"
#include "support/session_store.hpp"

namespace vellix::exam {
namespace {

using records::Correction;
using records::CorrectionDto;
using testing::numbered;

// Each case is converted on its own and must give exactly one correction with the expected JSON.
// The cases show the rules: a capital letter prefix such as "A. " or " B) " is cut from options
// but "c) " is kept. A trimmed capital answer letter maps to its position (" B" to 1), while small
// letters give null. Blank explanation, image and reason become null. A question type of exactly
// "theory" makes a theory question, so "Theory" stays objective.
TEST(CorrectionsFromCloudTest, EachCloudQuestionAsACorrection) {
  struct Case {
    std::string name;
    CorrectionDto dto;
    std::string expected;  // the Correction's JSON text
  } cases[] = {
      {"objective right",
       {.id = "q1",
        .question = "2+2?",
        .options = {"A. 3", " B) 4 ", "c) 5"},
        .correctAnswer = " B",
        .userAnswer = "B",
        .isCorrect = true,
        .explanation = "Sum",
        .examSubject = "Maths",
        .imageUrl = " https://x/p.png ",
        .score = std::nullopt,
        .reason = " "},
       R"({"questionId":"q1","subject":"Maths","kind":"obj","text":"2+2?","options":["3","4","c) 5"],)"
       R"("imageUrl":" https://x/p.png ","answer":1,"explanation":"Sum","userAnswer":1,"typed":null,)"
       R"("status":"correct","score":null,"reason":null})"},
      {"objective wrong, small letters give no position",
       {.id = "q2", .correctAnswer = "b", .userAnswer = "c", .explanation = "  ", .imageUrl = "   "},
       R"({"questionId":"q2","subject":"","kind":"obj","text":"","options":[],"imageUrl":null,"answer":null,)"
       R"("explanation":null,"userAnswer":null,"typed":null,"status":"incorrect","score":null,"reason":null})"},
      {"objective blank answer, Theory with a capital is objective",
       {.id = "q3", .correctAnswer = "E", .userAnswer = "  ", .isCorrect = true, .questionType = "Theory"},
       R"({"questionId":"q3","subject":"","kind":"obj","text":"","options":[],"imageUrl":null,"answer":4,)"
       R"("explanation":null,"userAnswer":null,"typed":null,"status":"unanswered","score":null,"reason":null})"},
      {"theory waiting",
       {.id = "t1",
        .correctAnswer = "Model answer",
        .userAnswer = " mine ",
        .explanation = "Why",
        .questionType = "theory"},
       R"({"questionId":"t1","subject":"","kind":"theory","text":"","options":[],"imageUrl":null,"answer":null,)"
       R"("explanation":"Model answer","userAnswer":null,"typed":" mine ","status":"waiting","score":null,"reason":null})"},
      {"theory marked",
       {.id = "t2",
        .correctAnswer = " ",
        .userAnswer = "mine",
        .isCorrect = false,
        .explanation = "Why",
        .questionType = "theory",
        .score = 3.5,
        .reason = "Half right"},
       R"({"questionId":"t2","subject":"","kind":"theory","text":"","options":[],"imageUrl":null,"answer":null,)"
       R"("explanation":"Why","userAnswer":null,"typed":"mine","status":"marked","score":3.5,"reason":"Half right"})"},
      {"theory correct",
       {.id = "t3", .userAnswer = "mine", .isCorrect = true, .questionType = "theory", .score = 7},
       R"({"questionId":"t3","subject":"","kind":"theory","text":"","options":[],"imageUrl":null,"answer":null,)"
       R"("explanation":null,"userAnswer":null,"typed":"mine","status":"correct","score":7.0,"reason":null})"},
      {"theory blank keeps its spaces",
       {.id = "t4", .userAnswer = "   ", .questionType = "theory", .score = 0},
       R"({"questionId":"t4","subject":"","kind":"theory","text":"","options":[],"imageUrl":null,"answer":null,)"
       R"("explanation":null,"userAnswer":null,"typed":"   ","status":"unanswered","score":0.0,"reason":null})"},
      {"theory with no answer at all",
       {.id = "t5", .questionType = "theory"},
       R"({"questionId":"t5","subject":"","kind":"theory","text":"","options":[],"imageUrl":null,"answer":null,)"
       R"("explanation":null,"userAnswer":null,"typed":"","status":"unanswered","score":null,"reason":null})"},
  };
  // Every case's record is collected so one batch conversion can be checked to keep one correction
  // per record, in input order.
  std::vector<CorrectionDto> all;
  for (const auto& c : cases) {
    auto out = corrections_from_cloud({c.dto});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(json_form::to_text(out[0]), c.expected) << c.name;
    all.push_back(c.dto);
  }
  auto out = corrections_from_cloud(all);
  ASSERT_EQ(out.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(out[i].questionId, all[i].id);
}

// The fixture adds a stored pack and a picture folder to the session store, plus helpers that
// insert finished local sessions and remote exam records.
class ResultsTest : public testing::SessionStoreFixture {
 protected:
  // The pack gives p1 a fetched picture, p2 a picture that is never fetched and p3 no picture.
  // ASessionOfThisComputer relies on these three cases.
  void SetUp() override {
    store_pack({.subject = "Physics",
                .questions = {{.id = "p1", .imageUrl = std::string(kFetched)},
                              {.id = "p2", .imageUrl = std::string(kNotFetched)},
                              {.id = "p3"}}});
    std::filesystem::create_directories(app->pictures_dir);
    // The file is named by picture_file_name, so only kFetched has a local copy and p2's picture
    // stays unfetched.
    std::ofstream(app->pictures_dir / picture_file_name(kFetched)) << "png";
  }

  // A finished session of `surface` and `seat`, submitted at `at`.
  void finished(std::string id, std::string at, std::string surface = "me",
                std::optional<std::string> seat = std::nullopt, double used = 600) {
    // The finished session carries a fixed result and the username "user-" plus its id, so
    // listings can tell sessions apart. The default 600 seconds used lists as 10 minutes.
    db::Session s = session_row(id, testing::config_text("jamb", {"Physics"}, false, surface), {"p1"});
    s.surface = surface;
    s.seatId = seat;
    s.status = "submitted";
    s.submittedAt = at;
    s.timeUsedSec = used;
    s.username = "user-" + id;
    s.resultJson = R"({"bySubject":[{"name":"Physics","right":1,"total":1,"score":3}],"total":3,"outOf":100,)"
                   R"("correct":1,"wrong":0,"unanswered":0,"theoryPending":0,"corrections":[]})";
    insert(s);
  }

  // The record is positional. After the subjects come total 60, out of 100, 45 minutes, then
  // correct, wrong and unanswered, then theoryPending and its origin. The 45 minutes show up as
  // the 2700-second duration below.
  void remote(std::string id, std::string at, std::int64_t theoryPending = 0) {
    records::RemoteExam e{
        id, at, records::ExamKind::waec, "2021",   {{"Biology", 60, 30, 50}}, 60, 100, 45, 30,
        15, 5,  theoryPending,           "website"};
    run(db::upsert_remote_exams(app->db, {{id, at, records::remote_exam_text(e)}}));
  }

  static constexpr std::string_view kFetched = "https://cdn.example.org/q/photo.PNG";
  static constexpr std::string_view kNotFetched = "https://cdn.example.org/q/other.png";
};

// While the session is in progress it has no result. After submission there is one correction per
// question, in order. A fetched picture is served from "/assets/", an unfetched one keeps its
// cloud URL, and a question with no picture keeps none.
TEST_F(ResultsTest, ASessionOfThisComputer) {
  insert(session_row("s1", testing::config_text("jamb", {"Physics"}), {"p1", "p2", "p3"}));
  // In progress: its live view, without corrections.
  records::SessionView live = run(session_result(app, "s1"));
  EXPECT_EQ(live.status, "in_progress");
  EXPECT_FALSE(live.result);

  run(submit_session(app, "s1", false));
  records::SessionView done = run(session_result(app, "s1"));
  ASSERT_TRUE(done.result);
  ASSERT_EQ(done.result->corrections.size(), 3u);
  EXPECT_EQ(done.result->corrections[0].imageUrl, "/assets/" + picture_file_name(kFetched));
  EXPECT_EQ(done.result->corrections[1].imageUrl, std::string(kNotFetched));
  EXPECT_EQ(done.result->corrections[2].imageUrl, std::nullopt);
  EXPECT_FALSE(done.correctionsNeedInternet);
}

TEST_F(ResultsTest, AnExamWrittenElsewhere) {
  fake::FakeCloud cloud;
  cloud.add_account(
      {.id = "stu-1", .userName = "ada", .password = "pw", .firstName = "Ada", .lastName = "Obi"});
  // Only r1 has corrections in the fake cloud, so asking for r2 gets a not-found reply.
  cloud.set_corrections("r1", fake::Json{{"questions", fake::Json::array({{{"id", "q1"},
                                                                           {"options", {"A. x", "B. y"}},
                                                                           {"correctAnswer", "B"},
                                                                           {"userAnswer", "B"},
                                                                           {"isCorrect", true}}})}});
  // Setting the endpoint alone does not allow a request: the app is still offline until it is
  // marked online below.
  run(db::set_setting(app->db, db::setting::kApiEndpoint, cloud.endpoint()));
  remote("r1", "2026-02-01T10:00:00Z", 2);
  remote("r2", "2026-02-02T10:00:00Z");

  // Offline: no call, no log line, and the view says the corrections need
  // the internet.
  log::Capture logs;
  records::SessionView view = run(session_result(app, "r1"));
  EXPECT_TRUE(view.correctionsNeedInternet);
  ASSERT_TRUE(view.result);
  EXPECT_TRUE(view.result->corrections.empty());
  EXPECT_TRUE(cloud.requests().empty());
  // No account is stored yet, so the username is empty. The nonzero theoryPending gives
  // withTheory, and a remote exam has no time remaining.
  EXPECT_EQ(view.username, "");
  EXPECT_TRUE(view.config.withTheory);
  EXPECT_EQ(view.durationSec, 2700);
  EXPECT_EQ(view.remainingSec, 0);
  EXPECT_EQ(view.status, "submitted");

  // Online and signed in: the cloud's corrections, under the account's names.
  set_me({"stu-1", "ada", "Ada", "Obi", std::nullopt});
  app->online = true;
  // The token comes from the fake cloud for the account's user name. Without it the view would not
  // count as signed in.
  app->set_cloud_token(cloud.issue_token("ada"));
  view = run(session_result(app, "r1"));
  EXPECT_FALSE(view.correctionsNeedInternet);
  ASSERT_EQ(view.result->corrections.size(), 1u);
  // The options come back with their "A. " and "B. " prefixes cut, as in the conversion table
  // above.
  EXPECT_EQ(view.result->corrections[0].options, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(view.result->corrections[0].status, "correct");
  EXPECT_EQ(view.displayName, "Ada Obi");
  EXPECT_EQ(cloud.requests("getExamCorrections").size(), 1u);
  // A successful fetch writes no log line.
  EXPECT_FALSE(logs.contains("corrections for"));

  // Vellix has none for r2 (NOT_FOUND): an empty list, not "need the
  // internet", and no warning.
  view = run(session_result(app, "r2"));
  EXPECT_FALSE(view.correctionsNeedInternet);
  ASSERT_TRUE(view.result);
  EXPECT_TRUE(view.result->corrections.empty());
  EXPECT_FALSE(logs.contains("corrections for r2"));
  // r2 was stored with no pending theory, so its configuration has no theory.
  EXPECT_FALSE(view.config.withTheory);

  // A cloud that fails (a refusal of another kind, or a reply that is not
  // Vellix's): logged, shown as needing the internet.
  const std::vector<std::pair<std::string, fake::Fault>> failures{
      {"DOWN", fake::Fault::error("DOWN", "Down for repairs.")},
      {"502", fake::Fault{.status = 502, .raw_body = "<html>Bad Gateway</html>"}},
  };
  // This counts the warning lines for r1, so each failure below can be checked to add exactly one
  // line.
  const auto warned = [&logs] {
    const auto lines = logs.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("WARN vellix_core::exam: corrections for r1: ") != std::string::npos;
    });
  };
  // Two kinds of failure are tried: a refusal with another error code, and a 502 reply whose body
  // is not the cloud's JSON. Each must leave the corrections empty and the flag set.
  for (const auto& [name, fault] : failures) {
    SCOPED_TRACE(name);
    cloud.set_fault("getExamCorrections", fault);
    const auto before = warned();
    view = run(session_result(app, "r1"));
    EXPECT_TRUE(view.correctionsNeedInternet);
    EXPECT_TRUE(view.result->corrections.empty());
    EXPECT_EQ(warned(), before + 1);
  }
  // The fault is cleared so it does not carry over to any later call.
  cloud.clear_fault("getExamCorrections");

  EXPECT_EQ(error_of(session_result(app, "nowhere")), "Exam not found.");
  // The record holds only an id. The expected error is taken from the reader itself, so the view
  // must pass that message through unchanged.
  run(db::upsert_remote_exams(app->db, {{"bad", "2026", R"({"id":"bad"})"}}));
  std::string read_error;
  try {
    records::read_remote_exam(R"({"id":"bad"})");
  } catch (const std::exception& e) {
    read_error = e.what();
  }
  EXPECT_EQ(error_of(session_result(app, "bad")), read_error);
}

// The time used a result shows is the exam's own: a result sat elsewhere
// its minutes (the time allowed unknown); a local exam what its clock
// counted, not the hour the program stood closed, nor the wall clock from
// its start to its submission. Either way the figure agrees with the past
// results' minutes.
TEST_F(ResultsTest, TheTimeUsedIsTheExamsOwnAndAgreesWithPastResults) {
  // A remote exam knows only its minutes: 12 minutes give 720 seconds used, and the time allowed
  // counts as unknown.
  records::RemoteExam elsewhere{.id = "r12",
                                .at = "2026-02-01T10:00:00Z",
                                .subjects = {{"Mathematics", 50, 2, 4}},
                                .total = 50,
                                .outOf = 100,
                                .minutes = 12,
                                .correct = 2,
                                .wrong = 1,
                                .unanswered = 1,
                                .origin = "website"};
  run(db::upsert_remote_exams(app->db, {{"r12", elsewhere.at, records::remote_exam_text(elsewhere)}}));
  records::SessionView remote_view = run(session_result(app, "r12"));
  EXPECT_EQ(remote_view.timeUsedSec, 720.0);
  EXPECT_FALSE(remote_view.timeAllowedKnown);

  // Trace of a local clock. The first answer starts it at 0, and 600 seconds pass before the
  // second. A new app starts with no running timer, so the 3600 seconds while closed are never
  // counted. The third answer restarts timing from the stored 600, and 750 more seconds give 1350.
  insert(session_row("local", testing::config_text("jamb", {"Physics"}), {"p1", "p2", "p3"}));
  run(record_answer(app, "local", "p1", 1, std::nullopt, std::nullopt));
  mono->advance(600);
  run(record_answer(app, "local", "p2", 0, std::nullopt, std::nullopt));
  mono->advance(3600);  // the program closed for an hour
  app = app_on(rt);
  run(record_answer(app, "local", "p3", 2, std::nullopt, std::nullopt));
  mono->advance(750);
  EXPECT_DOUBLE_EQ(run(session_result(app, "local")).timeUsedSec, 1350.0) << "a running exam: its clock now";
  // Submission freezes the time, so the 500 seconds after it leave 1350.
  run(submit_session(app, "local", false));
  mono->advance(500);  // finished: its time no longer moves

  records::SessionView local_view = run(session_result(app, "local"));
  EXPECT_DOUBLE_EQ(local_view.timeUsedSec, 1350.0);
  EXPECT_TRUE(local_view.timeAllowedKnown);
  EXPECT_EQ(local_view.durationSec, 3600);

  std::map<std::string, std::int64_t> minutes;
  for (const auto& r : run(load_past_results(app, "me", std::nullopt, 200))) minutes[r.id] = r.minutes;
  EXPECT_EQ(minutes["r12"], 12);
  // 1350 seconds are 22.5 minutes, and the half rounds up to 23.
  EXPECT_EQ(minutes["local"], 23);  // 22.5 minutes, half up
  // Applying minutes_used to each view's seconds must match the listing, so the two screens agree.
  EXPECT_EQ(records::minutes_used(remote_view.timeUsedSec), minutes["r12"]);
  EXPECT_EQ(records::minutes_used(local_view.timeUsedSec), minutes["local"]);

  // Never more than the time allowed.
  db::Session over = session_row("over", testing::config_text("jamb", {"Physics"}), {"p1"});
  over.status = "auto_submitted";
  over.submittedAt = "2026-03-01T10:00:02.000Z";
  // 3601.5 seconds used is more than the one-hour duration, so the view caps it at 3600.
  over.timeUsedSec = 3601.5;
  insert(over);
  EXPECT_EQ(run(session_result(app, "over")).timeUsedSec, 3600.0);
}

// Only submitted sessions that have a result and readable remote exams of the "me" surface are
// listed, newest first. The expected order is r2, m1, r3, r1, m2. The learn-surface sessions, the
// one with no result, the running one and the unreadable record are left out, and the unreadable
// one is logged.
TEST_F(ResultsTest, PastResultsMergedSortedAndCapped) {
  finished("m1", "2026-01-03T00:00:00.000Z");
  finished("m2", "2026-01-01T00:00:00.000Z");
  finished("seat", "2026-01-05T00:00:00.000Z", "learn", "A");
  finished("seat-b", "2026-01-06T00:00:00.000Z", "learn", "B");
  db::Session no_result = session_row("nr", testing::config_text("jamb", {"Physics"}), {"p1"});
  no_result.status = "submitted";
  no_result.submittedAt = "2026-01-09T00:00:00.000Z";
  insert(no_result);
  insert(session_row("running", testing::config_text("jamb", {"Physics"}), {"p1"}));
  remote("r1", "2026-01-02T00:00:00Z");
  remote("r2", "2026-01-04");
  remote("r3", "2026-01-03T00:00:00.000Z");  // equal to m1: the session first
  run(db::upsert_remote_exams(app->db, {{"broken", "2026-01-07", "{"}}));
  // The stored account has an empty last name, so its display name is just "Ada" with no trailing
  // space.
  set_me({"stu-1", "ada", "Ada", "", std::nullopt});

  log::Capture logs;
  auto ids = [](const std::vector<records::PastResult>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  };
  auto desk = run(load_past_results(app, "me", std::nullopt, 200));
  EXPECT_EQ(ids(desk), (std::vector<std::string>{"r2", "m1", "r3", "r1", "m2"}));
  EXPECT_TRUE(logs.contains("WARN vellix_core::exam: remote exam unreadable: "));
  // A remote row takes the stored account's names and shows as uploaded from the website. A local
  // row keeps its session's username and shows as "here", not uploaded.
  EXPECT_EQ(desk[0].username, "ada");
  EXPECT_EQ(desk[0].displayName, "Ada");
  EXPECT_TRUE(desk[0].uploaded);
  EXPECT_EQ(desk[0].origin, "website");
  EXPECT_EQ(desk[1].username, "user-m1");
  EXPECT_EQ(desk[1].origin, "here");
  EXPECT_FALSE(desk[1].uploaded);
  EXPECT_EQ(desk[1].minutes, 10);

  // The cap is applied after sorting, so a limit of 3 keeps the newest three. A limit of 0 or a
  // negative limit gives an empty list.
  EXPECT_EQ(ids(run(load_past_results(app, "me", std::nullopt, 3))),
            (std::vector<std::string>{"r2", "m1", "r3"}));
  EXPECT_TRUE(run(load_past_results(app, "me", std::nullopt, 0)).empty());
  EXPECT_TRUE(run(load_past_results(app, "learn", std::nullopt, -1)).empty());
  // A learner's list: that seat's sessions only, never remote exams.
  EXPECT_EQ(ids(run(load_past_results(app, "learn", std::string("A"), 200))),
            (std::vector<std::string>{"seat"}));
  // With no seat given, every learn-surface session is listed, newest first.
  EXPECT_EQ(ids(run(load_past_results(app, "learn", std::nullopt, 200))),
            (std::vector<std::string>{"seat-b", "seat"}));

  // Minutes used: rounded, halves up, at least 1.
  struct Case {
    double seconds;
    std::int64_t minutes;
  } cases[] = {{0, 1}, {29, 1}, {90, 2}, {150, 3}, {149.9, 2}, {3660, 61}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "min" + std::to_string(n++);
    // Each case is the only session on seat M, so the one row a limit of 1 returns is its own.
    finished(id, "2025-01-01T00:00:00.000Z", "learn", "M", c.seconds);
    auto rows = run(load_past_results(app, "learn", std::string("M"), 1));
    EXPECT_EQ(rows.at(0).minutes, c.minutes) << c.seconds;
    // The row is moved off seat M so the next case's query cannot return it.
    exec("UPDATE Session SET seatId = 'done' WHERE id = '" + id + "'");
  }

  // No account stored: empty names.
  exec("DELETE FROM Setting WHERE key = 'me'");
  EXPECT_EQ(run(learner_display_name(app)).username, "");
  EXPECT_EQ(run(load_past_results(app, "me", std::nullopt, 200)).at(0).displayName, "");
}

}  // namespace
}  // namespace vellix::exam
