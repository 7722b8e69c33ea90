/*
 * Exercises the exam session commands against a store fixture: start, open, answer, goto, submit,
 * result and past results. SetUp stores a Physics pack whose first question carries a fetched
 * picture, and writes a file for that picture into the app's pictures directory. Each command is a
 * coroutine that the tests drive to completion with run or error_of, and they compare results as
 * serialized JSON text. Within a test the order of calls matters: an account must be set before a
 * start succeeds, and a submitted exam is no longer the open one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "commands/exam_commands.hpp"
#include "exam/open_pack.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_store.hpp"

namespace vellix::commands {
namespace {

using records::ExamConfig;
using records::ExamKind;

class SessionCommandsTest : public testing::SessionStoreFixture {
 protected:
  void SetUp() override {
    // Two questions let the correction loop see one question with a picture and one without; p1's
    // imageUrl is the address the picture file is named after.
    store_pack(
        {.subject = "Physics", .questions = {{.id = "p1", .imageUrl = std::string(kFetched)}, {.id = "p2"}}});
    std::filesystem::create_directories(app->pictures_dir);
    // The file's contents are never read by these tests; only its name, derived from kFetched, is
    // used again, to build the expected asset URL after submission.
    std::ofstream(app->pictures_dir / exam::picture_file_name(kFetched)) << "png";
  }

  // Serializes the finished command's value with json_form, so whole results compare as strings:
  // for example "null" for an empty optional and "[]" for an empty list.
  template <class T>
  std::string text(awaitable<T> task) {
    return json_form::to_text(run(std::move(task)));
  }

  static constexpr std::string_view kFetched = "https://cdn.example.org/q/photo.PNG";
  // The first field is sent as "learn", yet the started session reports surface "me", as the first
  // test checks.
  const ExamConfig physics{"learn", ExamKind::jamb, {"Physics"}, std::nullopt, false};
};

TEST_F(SessionCommandsTest, StartOpenAnswerMoveSubmitResults) {
  EXPECT_EQ(error_of(exam_start(app, physics)), "Sign in first.");
  // A stored setting that holds only an id is refused exactly like a missing one.
  run(db::set_setting(app->db, db::setting::kMe, R"({"id":"stu-1"})"));  // does not read as an account
  EXPECT_EQ(error_of(exam_start(app, physics)), "Sign in first.");
  EXPECT_EQ(text(exam_open(app)), "null");
  EXPECT_EQ(text(past_results(app)), "[]");

  // The display name is given with surrounding spaces; the started view reports it trimmed to
  // "Ada".
  set_me({"stu-1", "ada", " Ada ", "", std::nullopt});
  records::SessionView started = run(exam_start(app, physics));
  EXPECT_EQ(started.config.surface, "me");  // whatever was sent
  EXPECT_EQ(started.displayName, "Ada");
  EXPECT_EQ(started.username, "ada");
  const std::string id = started.id;
  const std::string opened = text(exam_open(app));
  EXPECT_EQ(opened, json_form::to_text(started));
  // rfind(..., 0) == 0 is a prefix test: the text must begin with the id, then a config whose
  // surface and exam come first, which fixes the member order of the serialized view.
  EXPECT_EQ(opened.rfind(R"({"id":")" + id + R"(","config":{"surface":"me","exam":"jamb",)", 0), 0u);

  // After 60 seconds on the monotonic clock, the answer reports 1740.0 seconds remaining.
  mono->advance(60);
  EXPECT_EQ(text(exam_answer(app, id, "p1", 1, std::nullopt, 1)),
            R"({"remainingSec":1740.0,"timeUp":false})");
  EXPECT_EQ(text(exam_goto(app, id, 0)), "null");
  // Option 9 is refused, and the current position stays at 0, as the stored row shows.
  EXPECT_EQ(error_of(exam_answer(app, id, "p1", 9, std::nullopt, std::nullopt)), "Not an option.");
  EXPECT_EQ(row(id).current, 0);

  // The submission answers the result, pictures on the loopback address, and
  // starts one automatic check-in without waiting for it.
  std::atomic<int> check_ins{0};
  // The hook counts its calls and then throws; submit still returns normally, so the hook's
  // failure never reaches the caller.
  app->set_auto_check_in_hook([&check_ins](std::shared_ptr<App>) -> awaitable<void> {
    ++check_ins;
    throw Error("not due");  // whatever it gives is dropped
    co_return;
  });
  records::SessionView done = run(exam_submit(app, id));
  EXPECT_EQ(done.status, "submitted");
  ASSERT_TRUE(done.result);
  ASSERT_EQ(done.result->corrections.size(), 2u);
  // Corrections come back in no fixed order, so each one is matched by questionId.
  for (const auto& c : done.result->corrections) {
    // Chosen in random order.
    if (c.questionId == "p1") {
      EXPECT_EQ(c.imageUrl, "http://127.0.0.1:8081/assets/" + exam::picture_file_name(kFetched));
    } else {
      EXPECT_EQ(c.imageUrl, std::nullopt);
    }
  }
  // eventually polls, because the check-in is started without being awaited and may finish after
  // submit returns.
  ASSERT_TRUE(testing::eventually([&] { return check_ins == 1; }));
  EXPECT_EQ(text(exam_result(app, id)), json_form::to_text(done));
  EXPECT_EQ(text(exam_open(app)), "null");

  auto rows = run(past_results(app));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(rows[0].total, 3);
  EXPECT_EQ(error_of(exam_result(app, "nope")), "Exam not found.");
  EXPECT_EQ(error_of(exam_submit(app, "nope")), "Exam not found.");
  // Still one, so submits that failed with an unknown id started no further check-in.
  EXPECT_EQ(check_ins.load(), 1);
}

// A start the command refuses leaves the running exam as it was: open, its
// answers kept, still the one exam_open gives.
TEST_F(SessionCommandsTest, ARefusedStartKeepsTheRunningExam) {
  // Music is stored but has no questions, so starting it takes a different refusal path from
  // Chemistry, which was never stored.
  store_pack({.subject = "Music"});  // downloaded, no question
  set_me({"stu-1", "ada", "Ada", "Obi", std::nullopt});
  const std::string id = run(exam_start(app, physics)).id;
  run(exam_answer(app, id, "p1", 2, std::nullopt, 1));
  const db::Session before = row(id);

  ExamConfig chemistry = physics;
  chemistry.subjects = {"Chemistry"};
  EXPECT_EQ(error_of(exam_start(app, chemistry)), "Chemistry is not downloaded on this computer yet.");
  ExamConfig music = physics;
  music.subjects = {"Music"};
  EXPECT_EQ(error_of(exam_start(app, music)),
            "No Music questions are on this computer for that year. Download the questions first.");
  ExamConfig none = physics;
  none.subjects = {};
  EXPECT_EQ(error_of(exam_start(app, none)), "Pick at least one subject.");

  // Equality of the whole row proves that none of the three refused starts wrote anything.
  EXPECT_EQ(row(id), before);
  std::optional<records::SessionView> open = run(exam_open(app));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->id, id);
  EXPECT_EQ(open->status, "in_progress");
  EXPECT_EQ(open->answers.at("p1"), 2);
}

// The desktop sees only its own surface.
TEST_F(SessionCommandsTest, OpenIgnoresLearnerSessions) {
  insert(session_row("learner", testing::config_text("jamb", {"Physics"}, false, "learn"), {"p1"}));
  // The row is moved to the learner surface after insertion, which is enough to hide it from
  // exam_open.
  exec("UPDATE Session SET surface = 'learn', seatId = 'A' WHERE id = 'learner'");
  EXPECT_EQ(text(exam_open(app)), "null");
  // Without a hook, a submission starts nothing.
  insert(session_row("desk", testing::config_text("jamb", {"Physics"}), {"p1"}));
  // No hook is set in this test, yet the submission still completes.
  EXPECT_EQ(run(exam_submit(app, "desk")).status, "submitted");
}

}  // namespace
}  // namespace vellix::commands
