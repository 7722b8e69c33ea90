#include "exam/session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "base/text.hpp"
#include "exam/submit.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_store.hpp"

namespace vellix::exam {
namespace {

using testing::numbered;

class SessionTest : public testing::SessionStoreFixture {
 protected:
  void SetUp() override {
    store_pack({.subject = "English Language", .questions = testing::questions_of(numbered("e", 5))});
    store_pack({.subject = "Physics", .questions = testing::questions_of(numbered("p", 3))});
    ids = numbered("e", 5);
    for (auto& p : numbered("p", 3)) ids.push_back(p);
    insert(session_row("s1", testing::config_text("jamb", {"English Language", "Physics"}), ids));
  }

  AnswerOutcome answer(std::string question, std::optional<std::int64_t> option,
                       std::optional<std::string> typed = std::nullopt,
                       std::optional<std::int64_t> current = std::nullopt, std::string session = "s1") {
    return run(
        record_answer(app, std::move(session), std::move(question), option, std::move(typed), current));
  }

  std::vector<std::string> ids;
};

// One session answered step by step; after each step the stored maps and
// current question.
TEST_F(SessionTest, AnswersReplaceOptionsAndBlankTextClearsTypedAnswers) {
  struct Step {
    std::string question;
    std::optional<std::int64_t> option;
    std::optional<std::string> typed;
    std::optional<std::int64_t> current;
    std::string answers, typed_json;
    std::int64_t stored_current;
  } steps[] = {
      {"e1", 2, {}, {}, R"({"e1":2})", "{}", 0},
      {"e1", 0, {}, 3, R"({"e1":0})", "{}", 3},                            // replaced, and a move
      {"e2", {}, " draft ", {}, R"({"e1":0})", R"({"e2":" draft "})", 3},  // kept untrimmed
      {"e2", 4, "final", {}, R"({"e1":0,"e2":4})", R"({"e2":"final"})", 3},
      {"e1", {}, {}, 7, R"({"e1":0,"e2":4})", R"({"e2":"final"})", 7},  // neither: only the move
      {"e2", {}, " \t\n\u3000", {}, R"({"e1":0,"e2":4})", "{}", 7},     // white space only removes it
      {"e3", {}, "", {}, R"({"e1":0,"e2":4})", "{}", 7},                // removing nothing is fine
  };
  for (const auto& s : steps) {
    AnswerOutcome out = answer(s.question, s.option, s.typed, s.current);
    EXPECT_FALSE(out.timeUp);
    db::Session r = row("s1");
    EXPECT_EQ(r.answersJson, s.answers) << s.question;
    EXPECT_EQ(r.typedJson, s.typed_json) << s.question;
    EXPECT_EQ(r.current, s.stored_current) << s.question;
  }
}

TEST_F(SessionTest, RefusalsStoreNothing) {
  insert(session_row("other", testing::config_text("jamb", {"Physics"}), {"x1"}));
  db::Session done = session_row("done", testing::config_text("jamb", {"Physics"}), {"p1"});
  done.status = "submitted";
  insert(done);
  db::Session bad_ids = session_row("bad-ids", testing::config_text("jamb", {"Physics"}), {});
  bad_ids.questionIdsJson = "[1]";
  insert(bad_ids);
  answer("e1", 1);
  const db::Session before = row("s1");
  const std::string ids_error = [] {
    try {
      records::read_question_ids("[1]");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }();

  struct Case {
    std::string session, question;
    std::optional<std::int64_t> option;
    std::string error;
  } cases[] = {
      {"nope", "e1", 1, "Exam not found."},
      {"done", "p1", 1, "This exam has already been submitted."},
      {"bad-ids", "p1", 1, ids_error},
      {"s1", "x1", 1, "That question is not in this exam."},  // another session's question
      {"s1", "E1", 1, "That question is not in this exam."},  // compared exactly
      {"s1", "e1", 5, "Not an option."},
      {"s1", "e1", -1, "Not an option."},
      {"s1", "e2", INT64_MIN, "Not an option."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(record_answer(app, c.session, c.question, c.option, std::string("typed"), 2)), c.error)
        << c.session << " " << c.question;
  }
  db::Session after = row("s1");
  EXPECT_EQ(after.answersJson, before.answersJson);
  EXPECT_EQ(after.typedJson, before.typedJson);
  EXPECT_EQ(after.current, before.current);
  EXPECT_EQ(row("done").answersJson, "{}");
  EXPECT_EQ(error_of(go_to_question(app, "nope", 1)), "Exam not found.");
  EXPECT_EQ(error_of(go_to_question(app, "bad-ids", 1)), ids_error);
}

TEST_F(SessionTest, TypedTextIsCutAtTwentyThousandCodePoints) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string name, sent, stored;
  } cases[] = {
      {"ascii", std::string(25000, 'x'), std::string(20000, 'x')},
      {"multi-byte last", std::string(19999, 'a') + euro + "\xF0\x9F\x98\x80" + std::string(10, 'b'),
       std::string(19999, 'a') + euro},
      {"multi-byte across the boundary", std::string(19998, 'a') + "\xC3\xA9" + euro + euro,
       std::string(19998, 'a') + "\xC3\xA9" + euro},
      {"exactly the limit", std::string(20000, 'z'), std::string(20000, 'z')},
      {"control bytes and quotes kept", std::string("a\0\"\\\x01}", 6), std::string("a\0\"\\\x01}", 6)},
      {"blank after the cut counts", std::string(20000, ' ') + "text", ""},
  };
  for (const auto& c : cases) {
    answer("e3", std::nullopt, c.sent);
    records::TypedAnswers typed = records::parse_typed(row("s1").typedJson);
    if (c.stored.empty()) {
      EXPECT_EQ(typed.count("e3"), 0u) << c.name;
    } else {
      ASSERT_EQ(typed.count("e3"), 1u) << c.name;
      EXPECT_EQ(typed["e3"], c.stored) << c.name;
      EXPECT_EQ(count_chars(typed["e3"]), std::min<std::size_t>(count_chars(c.sent), 20000)) << c.name;
    }
  }
}

TEST_F(SessionTest, CurrentIsHeldWithinTheQuestionList) {
  // 8 questions: positions 0 to 7.
  struct Case {
    std::optional<std::int64_t> answer_current;  // for an answer (none: keep)
    std::optional<std::int64_t> goto_index;      // for a move instead
    std::int64_t stored;
  } cases[] = {
      {500, {}, 7}, {-3, {}, 0}, {4, {}, 4},  {{}, {}, 4},  // none keeps the stored one
      {{}, 6, 6},   {{}, 99, 7}, {{}, -1, 0}, {{}, INT64_MAX, 7}, {{}, INT64_MIN, 0},
  };
  for (const auto& c : cases) {
    if (c.goto_index) {
      run(go_to_question(app, "s1", *c.goto_index));
    } else {
      answer("e1", 1, std::nullopt, c.answer_current);
    }
    EXPECT_EQ(row("s1").current, c.stored);
  }
  // An empty list keeps position 0.
  insert(session_row("empty", testing::config_text("jamb", {"Physics"}), {}));
  run(go_to_question(app, "empty", 3));
  EXPECT_EQ(row("empty").current, 0);
}

TEST_F(SessionTest, TimeUsedAndTimeLeft) {
  // No timer yet (as after a restart): a move saves the stored time used and
  // adds no timer; an answer starts timing from it.
  exec("UPDATE Session SET timeUsedSec = 600.5 WHERE id = 's1'");
  run(go_to_question(app, "s1", 2));
  EXPECT_DOUBLE_EQ(row("s1").timeUsedSec, 600.5);
  EXPECT_TRUE(app->timer_snapshot().empty());

  AnswerOutcome out = answer("e1", 1);
  EXPECT_DOUBLE_EQ(out.remainingSec, 3600 - 600.5);
  mono->advance(100);
  out = answer("e1", 2);
  EXPECT_DOUBLE_EQ(out.remainingSec, 3600 - 700.5);
  EXPECT_DOUBLE_EQ(row("s1").timeUsedSec, 700.5);
  mono->advance(10);
  run(go_to_question(app, "s1", 3));
  EXPECT_DOUBLE_EQ(row("s1").timeUsedSec, 710.5);

  // Out of time, not yet submitted: the answer is still stored.
  mono->advance(5000);
  out = answer("e4", 3);
  EXPECT_EQ(out.remainingSec, 0);
  EXPECT_TRUE(out.timeUp);
  EXPECT_EQ(records::parse_answers(row("s1").answersJson).at("e4"), 3);
  EXPECT_EQ(json_form::to_text(out), R"({"remainingSec":0.0,"timeUp":true})");
}

TEST_F(SessionTest, LiveView) {
  answer("e2", 3, "typed", 1);
  mono->advance(60);
  records::SessionView view = run(session_status(app, row("s1")));
  EXPECT_EQ(view.id, "s1");
  EXPECT_EQ(view.config.subjects, (std::vector<std::string>{"English Language", "Physics"}));
  ASSERT_EQ(view.questions.size(), 8u);
  EXPECT_EQ(view.questions[5], (records::QuestionRef{"p1", "Physics", "obj"}));
  EXPECT_EQ(view.answers, (records::Answers{{"e2", 3}}));
  EXPECT_EQ(view.typed, (records::TypedAnswers{{"e2", "typed"}}));
  EXPECT_EQ(view.current, 1);
  EXPECT_DOUBLE_EQ(view.remainingSec, 3540);
  EXPECT_EQ(view.status, "in_progress");
  EXPECT_FALSE(view.submittedAt);
  EXPECT_FALSE(view.result);
  EXPECT_EQ(view.displayName, "");
  EXPECT_FALSE(view.seatId);
  EXPECT_FALSE(view.correctionsNeedInternet);
  EXPECT_FALSE(view.hasFormula);

  // A session with a formula among its questions says so, before any is shown.
  store_pack({.subject = "Mathematics",
              .questions = {{.id = "m1"}, {.id = "m2", .text = "What is \\(x^2\\) when x = 3?"}}});
  insert(session_row("maths", testing::config_text("jamb", {"Mathematics"}), {"m1", "m2"}));
  EXPECT_TRUE(run(session_status(app, row("maths"))).hasFormula);

  // Finished: no time left, its result; a result that does not read is left out.
  records::SessionView submitted = run(submit_session(app, "s1", false));
  EXPECT_EQ(submitted.remainingSec, 0);
  ASSERT_TRUE(submitted.result);
  EXPECT_EQ(submitted.result->outOf, 200);
  exec("UPDATE Session SET resultJson = '{\"total\":1}' WHERE id = 's1'");
  EXPECT_FALSE(run(session_status(app, row("s1"))).result);

  // Maps that do not read show no answers; the next answer writes only itself.
  db::Session odd = session_row("odd", testing::config_text("jamb", {"Physics"}), {"p1", "p2"});
  odd.answersJson = "not json";
  odd.typedJson = "[]";
  insert(odd);
  EXPECT_TRUE(run(session_status(app, row("odd"))).answers.empty());
  answer("p2", 1, std::nullopt, std::nullopt, "odd");
  EXPECT_EQ(row("odd").answersJson, R"({"p2":1})");

  // A configuration that does not read fails the view.
  exec("UPDATE Session SET configJson = '{}' WHERE id = 'odd'");
  std::string read_error;
  try {
    records::read_config("{}");
  } catch (const std::exception& e) {
    read_error = e.what();
  }
  EXPECT_EQ(error_of(session_status(app, row("odd"))), read_error);
}

TEST_F(SessionTest, MovesOnAFinishedSessionChangeNothing) {
  answer("e1", 1, std::nullopt, 2);
  run(submit_session(app, "s1", false));
  const db::Session before = row("s1");
  run(go_to_question(app, "s1", 5));
  EXPECT_EQ(row("s1"), before);
  EXPECT_EQ(error_of(record_answer(app, "s1", "e1", 0, std::nullopt, std::nullopt)),
            "This exam has already been submitted.");
}

// Many answers and moves of one session at once: every answer that was
// acknowledged is stored, none undone by an overlapping save.
TEST_F(SessionTest, OverlappingAnswersAndMovesKeepEveryAcknowledgedAnswer) {
  const auto many = numbered("m", 300);
  insert(session_row("busy", testing::config_text("jamb", {"Physics"}), many));
  std::atomic<int> acked{0}, moves{0}, failed{0};
  for (int i = 0; i < 300; ++i) {
    rt.spawn([&, i]() -> awaitable<void> {
      try {
        std::optional<std::string> typed;
        if (i % 3 == 0) typed = "text " + std::to_string(i);
        co_await record_answer(app, "busy", many[i], i % 5, typed, i);
        ++acked;
      } catch (...) {
        ++failed;
      }
    });
    if (i % 2 == 0) {
      rt.spawn([&, i]() -> awaitable<void> {
        co_await go_to_question(app, "busy", 299 - i);
        ++moves;
      });
    }
  }
  ASSERT_TRUE(testing::eventually([&] { return acked + failed == 300 && moves == 150; }));
  EXPECT_EQ(failed.load(), 0);
  records::Answers answers = records::parse_answers(row("busy").answersJson);
  records::TypedAnswers typed = records::parse_typed(row("busy").typedJson);
  ASSERT_EQ(answers.size(), 300u);
  EXPECT_EQ(typed.size(), 100u);
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(answers[many[i]], i % 5) << many[i];
    if (i % 3 == 0) EXPECT_EQ(typed[many[i]], "text " + std::to_string(i));
  }
  EXPECT_EQ(app->session_locks.size(), 0u);
}

// One session's lock does not hold up another session.
TEST_F(SessionTest, SessionsOfDifferentLearnersDoNotWaitOnEachOther) {
  insert(session_row("s2", testing::config_text("jamb", {"Physics"}), {"p1"}));
  auto held = app->session_locks.try_lock("s1");
  ASSERT_TRUE(held.owns());
  std::atomic<bool> s1_done{false};
  rt.spawn([&]() -> awaitable<void> {
    co_await record_answer(app, "s1", "e1", 1, std::nullopt, std::nullopt);
    s1_done = true;
  });
  answer("p1", 2, std::nullopt, std::nullopt, "s2");  // does not wait for s1
  EXPECT_EQ(row("s2").answersJson, R"({"p1":2})");
  EXPECT_FALSE(s1_done.load());
  held.release();
  ASSERT_TRUE(testing::eventually([&] { return s1_done.load(); }));
  EXPECT_EQ(row("s1").answersJson, R"({"e1":1})");
}

// The runtime stops while answers of one session wait for their turn and
// one save waits on the writer. Every answer acknowledged before is stored;
// the queued ones are simply not made; nothing is left waiting or leaked, and
// a restarted program goes on with the session.
TEST_F(SessionTest, RuntimeStopsWithAnswersQueued) {
  const auto many = numbered("m", 40);
  insert(session_row("busy", testing::config_text("jamb", {"Physics"}), many));
  std::mutex mu;
  std::set<std::string> acked;  // guarded by mu
  {
    Runtime doomed(2, 2);
    std::shared_ptr<App> first = app_on(doomed);
    // The first ten are acknowledged.
    for (int i = 0; i < 10; ++i) {
      doomed.block_on(record_answer(first, "busy", many[i], 1, std::nullopt, std::nullopt));
      acked.insert(many[i]);
    }
    // Hold the writer, then queue thirty more: one reaches the writer, the
    // others wait for the session's lock.
    // The writer is held (its job running) before any of them is spawned, so
    // none can be stored ahead of it.
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<bool> holding{false};
    doomed.spawn(first->db.write([open, &holding](SQLite::Database&) {
      holding = true;
      open.wait();
    }));
    ASSERT_TRUE(testing::eventually([&] { return holding.load(); }));
    for (int i = 10; i < 40; ++i) {
      doomed.spawn([first, &mu, &acked, id = many[i]]() -> awaitable<void> {
        co_await record_answer(first, "busy", id, 2, std::nullopt, std::nullopt);
        std::lock_guard g(mu);
        acked.insert(id);
      });
    }
    ASSERT_TRUE(testing::eventually([&] { return first->db.queued_writes() == 1; }));
    doomed.stop();
    gate.set_value();
    // A write sent after the held ones has run once they have.
    rt.block_on(first->db.write([](SQLite::Database&) {}));
    first.reset();
  }  // the stopped runtime is torn down with its tasks

  records::Answers stored = records::parse_answers(row("busy").answersJson);
  for (const auto& id : acked) EXPECT_EQ(stored.count(id), 1u) << id;
  EXPECT_GE(stored.size(), acked.size());
  EXPECT_LE(stored.size(), 11u);  // at most the one that reached the writer beyond them
  // The program starts again over the same store and the session goes on.
  app = app_on(rt);
  answer("m40", 4, std::nullopt, std::nullopt, "busy");
  EXPECT_EQ(records::parse_answers(row("busy").answersJson).at("m40"), 4);
  EXPECT_EQ(app->session_locks.size(), 0u);
}

}  // namespace
}  // namespace vellix::exam
