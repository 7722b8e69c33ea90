#include "exam/submit.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "exam/session.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_store.hpp"

namespace vellix::exam {
namespace {

using testing::numbered;

class SubmitTest : public testing::SessionStoreFixture {
 protected:
  void SetUp() override {
    store_pack({.subject = "English Language", .questions = testing::questions_of(numbered("e", 4))});
    store_pack({.subject = "Physics", .questions = testing::questions_of(numbered("p", 4))});
    ids = {"e1", "e2", "e3", "e4", "p1", "p2", "p3", "p4"};
    db::Session s = session_row("s1", testing::config_text("jamb", {"Physics", "English Language"}), ids);
    s.displayName = "Ada Obi";
    s.username = "ada";
    s.seatId = "seat-7";
    insert(s);
  }

  void answer(std::string session, std::string question, std::int64_t option) {
    run(record_answer(app, std::move(session), std::move(question), option, std::nullopt, std::nullopt));
  }

  std::vector<std::string> ids;
};

TEST_F(SubmitTest, MarksStoresLogsOnceAndGivesTheView) {
  // Every test pack question's right answer is B (1).
  answer("s1", "e1", 1);
  answer("s1", "e2", 1);
  answer("s1", "e3", 0);
  answer("s1", "p1", 1);
  mono->advance(125.25);
  records::SessionView view = run(submit_session(app, "s1", false));

  EXPECT_EQ(view.status, "submitted");
  EXPECT_EQ(view.remainingSec, 0);
  ASSERT_TRUE(view.submittedAt);
  EXPECT_EQ(view.submittedAt->size(), 24u);
  ASSERT_TRUE(view.result);
  // Subjects in the order of the question list; English is 5/3 a right answer.
  EXPECT_EQ(json_form::to_text(view.result->bySubject),
            R"([{"name":"English Language","right":2,"total":4,"score":3},)"
            R"({"name":"Physics","right":1,"total":4,"score":3}])");
  EXPECT_EQ(view.result->total, 6);
  EXPECT_EQ(view.result->outOf, 200);
  EXPECT_EQ(view.result->wrong, 1);
  EXPECT_EQ(view.result->unanswered, 4);

  db::Session stored = row("s1");
  EXPECT_EQ(stored.status, "submitted");
  EXPECT_EQ(stored.submittedAt, view.submittedAt);
  EXPECT_DOUBLE_EQ(stored.timeUsedSec, 125.25);
  EXPECT_EQ(records::read_result(*stored.resultJson), *view.result);
  EXPECT_TRUE(app->timer_snapshot().empty());

  auto log = usage();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "session_submit");
  EXPECT_EQ(log[0].seatId, "seat-7");
  EXPECT_EQ(log[0].data, R"({"outOf":200,"session":"s1","total":6})");
  auto lines = activity();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Ada Obi finished JAMB (6 of 200).");

  // Again: the same view, nothing written, nothing logged.
  mono->advance(50);
  EXPECT_EQ(run(submit_session(app, "s1", false)), view);
  EXPECT_EQ(run(submit_session(app, "s1", true)), view);
  EXPECT_EQ(usage().size(), 1u);
  EXPECT_EQ(activity().size(), 1u);
  EXPECT_EQ(row("s1"), stored);
  EXPECT_EQ(error_of(submit_session(app, "nope", false)), "Exam not found.");
}

// Stored time used: the timer's (or without a timer the row's), at most
// durationSec + 60. Automatic submissions are logged as such.
TEST_F(SubmitTest, TimeCapAndAutomaticSubmissions) {
  struct Case {
    std::string exam, question;
    std::optional<double> timed;  // seconds on the timer; none: no timer
    double stored_before;
    double stored;
    bool automatic;
    std::string line;
  } cases[] = {
      {"jamb", "p1", 100.5, 0, 100.5, false, " finished JAMB (0 of 100)."},
      {"waec", "w1", 9000, 0, 3660, true, " finished WAEC (2 of 100)."},  // slept past the end
      {"ai", "a1", std::nullopt, 5000, 3660, true, " finished AI Predicted JAMB 2027 (0 of 100)."},
      {"jamb", "p1", std::nullopt, 1234.5, 1234.5, false, " finished JAMB (0 of 100)."},
  };
  store_pack({.exam = "waec", .subject = "Physics", .questions = {{.id = "w1"}}});
  store_pack({.exam = "ai", .subject = "Physics", .questions = {{.id = "a1"}}});
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "t" + std::to_string(n++);
    db::Session s = session_row(id, testing::config_text(c.exam, {"Physics"}), {c.question});
    if (c.exam == "waec") s.answersJson = R"({"w1":1})";
    s.timeUsedSec = c.stored_before;
    insert(s);
    if (c.timed) {
      app->timer_start(id, 0);
      mono->advance(*c.timed);
    }
    records::SessionView view = run(submit_session(app, id, c.automatic));
    EXPECT_EQ(view.status, c.automatic ? "auto_submitted" : "submitted");
    EXPECT_DOUBLE_EQ(row(id).timeUsedSec, c.stored) << id;
    EXPECT_EQ(usage().back().kind, c.automatic ? "session_auto_submit" : "session_submit");
    EXPECT_EQ(usage().back().seatId, std::nullopt);
    EXPECT_EQ(activity().front().text, c.line);
  }
}

TEST_F(SubmitTest, FailuresAndWhatTheyLeave) {
  app->timer_start("s1", 0);
  mono->advance(30);

  // A configuration that does not read: still running, still timed.
  exec("UPDATE Session SET configJson = '{' WHERE id = 's1'");
  EXPECT_NE(error_of(submit_session(app, "s1", false)), "<no error>");
  EXPECT_EQ(row("s1").status, "in_progress");
  EXPECT_DOUBLE_EQ(app->timer_elapsed("s1", -1), 30);
  exec("UPDATE Session SET configJson = '" + testing::config_text("jamb", {"Physics"}) + "' WHERE id = 's1'");

  // The finish fails: still running, and timed again from where it was, so
  // the timekeeper goes on seeing it.
  exec(
      "CREATE TRIGGER no_finish BEFORE UPDATE OF status ON Session BEGIN SELECT RAISE(ABORT, 'disk says "
      "no'); END");
  EXPECT_EQ(error_of(submit_session(app, "s1", false)), "disk says no");
  EXPECT_EQ(row("s1").status, "in_progress");
  EXPECT_DOUBLE_EQ(app->timer_elapsed("s1", -1), 30);
  mono->advance(5);
  EXPECT_DOUBLE_EQ(app->timer_elapsed("s1", -1), 35);
  EXPECT_TRUE(usage().empty());
  exec("DROP TRIGGER no_finish");

  // The usage append fails: finished and stored, but no activity line.
  exec("CREATE TRIGGER no_usage BEFORE INSERT ON UsageLog BEGIN SELECT RAISE(ABORT, 'log full'); END");
  EXPECT_EQ(error_of(submit_session(app, "s1", false)), "log full");
  EXPECT_EQ(row("s1").status, "submitted");
  EXPECT_DOUBLE_EQ(row("s1").timeUsedSec, 35);
  EXPECT_TRUE(activity().empty());
  exec("DROP TRIGGER no_usage");

  // A failing activity line is ignored.
  insert(session_row("s2", testing::config_text("jamb", {"Physics"}), {"p1"}));
  exec("CREATE TRIGGER no_activity BEFORE INSERT ON Activity BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(run(submit_session(app, "s2", false)).status, "submitted");
  EXPECT_EQ(usage().size(), 1u);
}

// Overlapping submissions of one session (the learner's and the
// timekeeper's, say): one finishes it and logs; the others give its view.
TEST_F(SubmitTest, OverlappingSubmissionsLogOnce) {
  answer("s1", "p1", 1);
  constexpr int kSubmits = 8;
  std::atomic<int> done{0};
  std::mutex mu;
  std::vector<records::SessionView> views;
  for (int i = 0; i < kSubmits; ++i) {
    rt.spawn([&, i]() -> awaitable<void> {
      records::SessionView v = co_await submit_session(app, "s1", i % 2 == 1);
      std::lock_guard g(mu);
      views.push_back(std::move(v));
      ++done;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return done == kSubmits; }));
  EXPECT_EQ(usage().size(), 1u);
  EXPECT_EQ(activity().size(), 1u);
  for (const auto& v : views) EXPECT_EQ(v, views.front());
  EXPECT_EQ(app->session_locks.size(), 0u);
}

// Packs removed since the start: their subjects take no part; with none left
// the session is still submitted, with an empty result.
TEST_F(SubmitTest, RemovedPacks) {
  answer("s1", "p1", 1);
  exec("DELETE FROM Pack WHERE id = 'jamb:English Language'");
  app->forget_open_pack("jamb:English Language");
  records::SessionView view = run(submit_session(app, "s1", false));
  EXPECT_EQ(json_form::to_text(view.result->bySubject),
            R"([{"name":"Physics","right":1,"total":4,"score":3}])");
  EXPECT_EQ(view.result->outOf, 100);

  insert(session_row("s2", testing::config_text("jamb", {"Biology"}), {"b1"}));
  view = run(submit_session(app, "s2", false));
  EXPECT_EQ(view.result->total, 0);
  EXPECT_EQ(view.result->outOf, 0);
  EXPECT_EQ(activity().front().text, " finished JAMB (0 of 0).");
}

}  // namespace
}  // namespace vellix::exam
