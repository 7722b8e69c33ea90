// A pack that a running exam reads stays whole: its removal and its update
// are refused while an exam that can still be ended uses it (the desktop's
// own in personal mode, a learner's in centre mode, its seats named), and
// go through once that exam has ended; a start holds its packs while it
// runs, and a start that read a copy the store no longer holds is refused
// with nothing changed, so no exam is stored without its questions.
// A real store, the in-process fake cloud on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <numeric>

#include "commands/error_text.hpp"
#include "commands/exam_commands.hpp"
#include "commands/pack_commands.hpp"
#include "commands/room_commands.hpp"
#include "db/packs.hpp"
#include "db/seats.hpp"
#include "db/settings.hpp"
#include "exam/open_pack.hpp"
#include "exam/start.hpp"
#include "exam/submit.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "records/account.hpp"
#include "records/session_view.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_store.hpp"
#include "sync/packs.hpp"

namespace vellix {
namespace {

using records::ExamConfig;
using records::ExamKind;

const std::vector<std::string> kFour = {"English Language", "Mathematics", "Physics", "Chemistry"};

fake::PackSpec spec(const std::string& subject, std::int64_t questions, std::string version = "v1") {
  return {.packId = "jamb:" + subject,
          .subject = subject,
          .version = std::move(version),
          .years = "2020",
          .questions = questions};
}

std::vector<fake::PackSpec> four_packs(const std::string& maths_version = "v1") {
  return {spec("English Language", 60), spec("Mathematics", 40, maths_version), spec("Physics", 40),
          spec("Chemistry", 40)};
}

ExamConfig jamb(std::vector<std::string> subjects, std::string surface = "me") {
  return ExamConfig{std::move(surface), ExamKind::jamb, std::move(subjects), std::nullopt, false};
}

class PackInUseTest : public testing::SessionStoreFixture {
 protected:
  void SetUp() override {
    cloud.add_account(
        {.id = "stu-ada", .userName = "ada", .password = "pw", .firstName = "Ada", .lastName = "Obi"});
    run(db::set_setting(app->db, db::setting::kApiEndpoint, cloud.endpoint()));
    set_me({.id = "stu-ada", .username = "ada", .firstName = "Ada", .lastName = "Obi"});
    app->set_cloud_token(cloud.issue_token("ada"));
    cloud.set_catalogue(four_packs());
  }

  void mode(const std::string& m) { run(db::set_setting(app->db, db::setting::kMode, m)); }
  void download(const std::string& subject) { run(commands::download_pack(app, "jamb:" + subject)); }
  std::string remove(const std::string& subject) {
    return testing::outcome_of(rt, commands::remove_pack(app, "jamb:" + subject));
  }
  std::string update(const std::string& subject) {
    return testing::outcome_of(rt, commands::download_pack(app, "jamb:" + subject));
  }
  std::optional<db::Pack> pack(const std::string& subject) {
    return run(db::get_pack(app->db, "jamb:" + subject));
  }
  std::vector<db::Question> questions(const std::string& subject) {
    return run(db::pack_questions(app->db, "jamb:" + subject));
  }

  // A learner's exam on `seat`, as the learner service starts one.
  records::SessionView learner_start(const std::string& seat, std::vector<std::string> subjects) {
    exam::SessionOwner owner{.username = "u-" + seat, .displayName = "Learner " + seat, .seatId = seat};
    return run(exam::start_session(app, jamb(std::move(subjects), "learn"), std::move(owner)));
  }

  void seats(std::vector<std::pair<std::string, std::int64_t>> id_number) {
    std::vector<db::Seat> rows;
    for (auto& [id, number] : id_number) rows.push_back(db::Seat{.id = id, .number = number});
    run(db::upsert_seats(app->db, std::move(rows)));
  }

  fake::FakeCloud cloud;
};

// Personal practice: a four-subject JAMB running with five answers given.
// Neither a removal nor an update of one of its packs goes through, the
// update not even asking the cloud; the exam keeps its 180 questions and
// its answers and is marked over all of them; afterwards the pack goes.
TEST_F(PackInUseTest, ThePersonalExamKeepsItsPacksWholeUntilItEnds) {
  mode("personal");
  for (const auto& s : kFour) download(s);
  records::SessionView view = run(commands::exam_start(app, jamb(kFour)));
  ASSERT_EQ(view.questions.size(), 180u);
  for (std::size_t i = 0; i < 5; ++i) {
    // The fake's answer is always A: option 0 is right.
    run(commands::exam_answer(app, view.id, view.questions[i * 40].id, 0, std::nullopt, std::nullopt));
  }
  const auto maths = pack("Mathematics");
  const auto maths_questions = questions("Mathematics");
  ASSERT_EQ(maths_questions.size(), 40u);

  EXPECT_EQ(remove("Mathematics"),
            "Mathematics is in use by your running exam. Remove it once that exam has ended.");
  cloud.set_catalogue(four_packs("v2"));
  run(commands::list_packs(app, true));
  const std::size_t fetched = cloud.requests("desktopPack").size();
  EXPECT_EQ(update("Mathematics"),
            "Mathematics is in use by your running exam. Update it once that exam has ended.");
  EXPECT_EQ(cloud.requests("desktopPack").size(), fetched) << "refused before the pack was fetched";

  EXPECT_EQ(pack("Mathematics")->keySealed, maths->keySealed);
  EXPECT_EQ(pack("Mathematics")->version, "v1");
  EXPECT_EQ(questions("Mathematics"), maths_questions);
  std::optional<records::SessionView> open = run(commands::exam_open(app));
  ASSERT_TRUE(open);
  EXPECT_EQ(open->questions, view.questions);
  EXPECT_EQ(open->answers.size(), 5u);

  records::SessionView done = run(commands::exam_submit(app, view.id));
  ASSERT_TRUE(done.result);
  std::int64_t marked_over = 0;
  for (const auto& s : done.result->bySubject) marked_over += s.total;
  EXPECT_EQ(marked_over, 180);
  EXPECT_EQ(done.result->correct, 5);
  EXPECT_EQ(done.result->correct + done.result->wrong + done.result->unanswered, 180);
  EXPECT_EQ(done.result->corrections.size(), 180u);

  // Ended: the update and the removal go through.
  EXPECT_EQ(update("Mathematics"), "ok");
  EXPECT_EQ(pack("Mathematics")->version, "v2");
  EXPECT_EQ(remove("Mathematics"), "ok");
  EXPECT_FALSE(pack("Mathematics")->keySealed);
}

// An exam that starts while an update is being fetched is seen by the
// update's own store job: the new copy is not stored.
TEST_F(PackInUseTest, AnUpdateIsDecidedInItsStoreJob) {
  mode("personal");
  download("Physics");
  const auto before = questions("Physics");
  cloud.set_catalogue(four_packs());
  cloud.hold("desktopPack");
  std::promise<std::string> updated;
  rt.spawn([&]() -> awaitable<void> {
    std::string outcome = "ok";
    try {
      co_await commands::download_pack(app, "jamb:Physics");
    } catch (...) {
      outcome = commands::error_text(std::current_exception());
    }
    updated.set_value(outcome);
  });
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopPack").size() == 2; }));
  run(commands::exam_start(app, jamb({"Physics"})));
  cloud.release("desktopPack");
  EXPECT_EQ(updated.get_future().get(),
            "Physics is in use by your running exam. Update it once that exam has ended.");
  EXPECT_EQ(questions("Physics"), before);
}

// Which running exams hold a pack: those of the surface the mode can still
// end. A desktop exam left running when the computer became a centre, or a
// learner's exam left from an earlier centre, does not.
TEST_F(PackInUseTest, OnlyExamsThatCanStillBeEndedHoldAPack) {
  seats({{"seat-a", 3}});
  struct Case {
    std::optional<std::string> mode;
    std::string surface;
    std::string removal;
  };
  const Case cases[] = {
      {"personal", "me", "Physics is in use by your running exam. Remove it once that exam has ended."},
      {"personal", "learn", "ok"},
      {"centre", "learn",
       "Physics is in use by the exams of seats 3. End those exams, or remove it once they have ended."},
      {"centre", "me", "ok"},
      {std::nullopt, "me", "ok"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.value_or("no mode") + " / " + c.surface);
    exec("DELETE FROM Session");
    exec("DELETE FROM Setting WHERE key = 'mode'");
    if (c.mode) mode(*c.mode);
    download("Physics");
    db::Session row =
        session_row("s-" + std::to_string(++n), testing::config_text("jamb", {"Physics"}, false, c.surface),
                    {"jamb:Physics-q1"});
    row.surface = c.surface;
    if (c.surface == "learn") row.seatId = "seat-a";
    insert(row);
    const auto held = questions("Physics");

    EXPECT_EQ(remove("Physics"), c.removal);
    if (c.removal == "ok") {
      EXPECT_TRUE(questions("Physics").empty());
    } else {
      EXPECT_EQ(questions("Physics"), held);
      EXPECT_TRUE(pack("Physics")->keySealed);
    }
  }
}

// A centre: two learners sit Physics. The refusal names their seats; once
// the centre has ended one exam only the other seat is named, and once
// both have ended the pack goes, a desktop exam left running meanwhile
// notwithstanding.
TEST_F(PackInUseTest, LearnersExamsHoldThePackUntilTheCentreEndsThem) {
  mode("centre");
  run(db::set_setting(app->db, db::setting::kSetupDone, "1"));
  seats({{"seat-a", 3}, {"seat-b", 12}, {"seat-c", 4}});
  download("Physics");
  download("Chemistry");
  learner_start("seat-b", {"Physics"});
  learner_start("seat-a", {"Chemistry", "Physics"});
  learner_start("seat-c", {"Chemistry"});
  insert(session_row("stranded", testing::config_text("jamb", {"Physics"}), {"jamb:Physics-q1"}));

  EXPECT_EQ(
      remove("Physics"),
      "Physics is in use by the exams of seats 3, 12. End those exams, or remove it once they have ended.");
  cloud.set_catalogue({spec("Physics", 40, "v2"), spec("Chemistry", 40)});
  EXPECT_EQ(
      update("Physics"),
      "Physics is in use by the exams of seats 3, 12. End those exams, or update it once they have ended.");
  EXPECT_EQ(questions("Physics").size(), 40u);

  run(commands::end_learner(app, "seat-a"));
  EXPECT_EQ(
      remove("Physics"),
      "Physics is in use by the exams of seats 12. End those exams, or remove it once they have ended.");
  run(commands::end_learner(app, "seat-b"));
  EXPECT_EQ(remove("Physics"), "ok");
  EXPECT_TRUE(questions("Physics").empty());
  EXPECT_EQ(row("stranded").status, "in_progress");
  // Chemistry is still sat at seat 4.
  EXPECT_EQ(
      remove("Chemistry"),
      "Chemistry is in use by the exams of seats 4. End those exams, or remove it once they have ended.");
}

// A start holds its packs from before it opens them: a removal queued while
// the start reads the pack (the writer held, so the two queue behind each
// other) is refused as for a running exam, and the exam starts whole.
TEST_F(PackInUseTest, AStartUnderWayHoldsItsPacks) {
  mode("personal");
  download("Physics");
  run(exam::open_pack(app, "jamb:Physics"));  // in memory from here

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  auto hold = [released, &holding](db::Connection&) {
    holding = true;
    released.wait();
  };
  rt.spawn([&]() -> awaitable<void> { co_await app->db.write(hold); });
  ASSERT_TRUE(testing::eventually([&] { return holding.load(); }));

  auto outcome_of = [this](std::promise<std::string>& out, auto task) {
    rt.spawn([&out, task = std::move(task)]() mutable -> awaitable<void> {
      std::string text = "ok";
      try {
        co_await task();
      } catch (...) {
        text = commands::error_text(std::current_exception());
      }
      out.set_value(text);
    });
  };
  std::promise<std::string> removed, started;
  outcome_of(removed, [this]() -> awaitable<void> { co_await commands::remove_pack(app, "jamb:Physics"); });
  ASSERT_TRUE(testing::eventually([&] { return app->db.queued_writes() == 1; }));
  outcome_of(started, [this]() -> awaitable<void> {
    co_await exam::start_session(app, jamb({"Physics"}), exam::SessionOwner{.username = "ada"});
  });
  ASSERT_TRUE(testing::eventually([&] { return app->db.queued_writes() == 2; }));
  release.set_value();

  EXPECT_EQ(removed.get_future().get(),
            "Physics is in use by your running exam. Remove it once that exam has ended.");
  EXPECT_EQ(started.get_future().get(), "ok");
  std::optional<db::Session> running = run(db::active_session(app->db, "me", std::nullopt));
  ASSERT_TRUE(running);
  EXPECT_EQ(records::read_question_ids(running->questionIdsJson).size(), 40u);
  EXPECT_EQ(questions("Physics").size(), 40u);
}

// A start that read a copy of a pack that the store no longer holds (it was
// removed, or replaced by a copy with other questions, just before the
// start marked it, while the open-pack cache still had the old copy) is
// refused before it changes anything: the exam that was running stays
// running, and no exam without its questions is stored.
TEST_F(PackInUseTest, AStartThatReadACopyGoneFromTheStoreChangesNothing) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"removed", [this] { run(sync::clear_downloaded_pack(app->db, "jamb:Physics")); }},
      {"replaced",
       [this] {
         sync::DownloadedPack copy{.pack = *pack("Physics"), .questions = questions("Physics")};
         for (db::Question& q : copy.questions) q.id += "-v2";
         run(sync::store_downloaded_pack(app->db, std::move(copy)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mode("personal");
    download("Physics");
    download("Chemistry");
    const records::SessionView chemistry = run(commands::exam_start(app, jamb({"Chemistry"})));
    run(exam::open_pack(app, "jamb:Physics"));  // the copy the start will read
    c.change();                                 // the store changed, the cache not yet

    EXPECT_EQ(testing::outcome_of(
                  rt, exam::start_session(app, jamb({"Physics"}), exam::SessionOwner{.username = "ada"})),
              "Physics is not downloaded on this computer yet.");
    std::optional<db::Session> running = run(db::active_session(app->db, "me", std::nullopt));
    ASSERT_TRUE(running);
    EXPECT_EQ(running->id, chemistry.id) << "the running exam was not closed";
    EXPECT_EQ(running->status, "in_progress");

    run(exam::submit_session(app, chemistry.id, false));
    app->forget_open_pack("jamb:Physics");
  }
}

}  // namespace
}  // namespace vellix
