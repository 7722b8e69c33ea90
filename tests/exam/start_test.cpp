/*
 * Tests start_session and the reads around it against a store seeded with packs of several kinds.
 * The tests check what a new session's view, stored row, timer and usage log hold, and how each
 * front end's configuration is derived. They also check which bad requests are refused before
 * anything is written, and which running sessions a start closes. StartTest's start() drives a
 * start to completion, as the desktop owner unless told otherwise, and running() lists the
 * in_progress rows by start time, so the store can be checked after each step. Overlapping starts
 * and a resume on a rebuilt App on the same store come last.
 */
#include "exam/start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "exam/session.hpp"
#include "exam/submit.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_store.hpp"

namespace vellix::exam {
namespace {

using records::ExamConfig;
using records::ExamKind;
using testing::numbered;
using testing::TestPack;

// Builds a JAMB configuration with no year and the last flag false; "me" is the desktop's surface,
// and learner starts pass "learn".
ExamConfig jamb(std::vector<std::string> subjects, std::string surface = "me") {
  return ExamConfig{std::move(surface), ExamKind::jamb, std::move(subjects), std::nullopt, false};
}

const SessionOwner kDesktop{.username = "ada", .displayName = "Ada Obi"};
// Seats A and B give owners "u-A" and "u-B", each with the seat and a machine string, unlike
// kDesktop, which has neither.
SessionOwner learner(std::string seat) {
  return SessionOwner{
      .username = "u-" + seat, .displayName = "Learner " + seat, .seatId = seat, .machine = "Android phone at 10.0.0.9"};
}

class StartTest : public testing::SessionStoreFixture {
 protected:
  // English, Physics and Chemistry hold three questions each, so a three-subject start serves
  // nine.
  void SetUp() override {
    store_pack({.subject = "English Language", .questions = testing::questions_of(numbered("e", 3))});
    store_pack({.subject = "Physics", .questions = testing::questions_of(numbered("p", 3))});
    store_pack({.subject = "Chemistry", .questions = testing::questions_of(numbered("c", 3))});
    // Biology, with no key, and Geography, with a foreign key, are both refused as not downloaded
    // in the refusal test.
    store_pack({.subject = "Biology", .key = TestPack::Key::none});
    store_pack({.subject = "Geography", .key = TestPack::Key::foreign});
    store_pack({.subject = "Music"});  // downloaded, no question
    // Art's questions are of the theory kind; a start that includes Art is refused as having no
    // Art questions.
    store_pack({.subject = "Art", .questions = testing::questions_of(numbered("a", 3), "theory")});
  }

  // Runs the start to completion on the fixture's runtime; the owner defaults to the desktop one,
  // which has no seat.
  records::SessionView start(ExamConfig config, SessionOwner owner = kDesktop) {
    return run(start_session(app, std::move(config), std::move(owner)));
  }

  // Only in_progress rows, oldest start first, so tests can count what starts left running.
  std::vector<db::Session> running() {
    return run(app->db.read([](SQLite::Database& c) {
      std::vector<db::Session> out;
      SQLite::Statement q(c, "SELECT " + std::string(db::kSessionColumns) +
                                 " FROM Session WHERE status = 'in_progress' ORDER BY startedAt");
      while (q.executeStep()) out.push_back(db::map_session_row(q));
      return out;
    }));
  }
};

TEST_F(StartTest, NewSessionServesEnglishFirstAndKeepsTheOrderSent) {
  records::SessionView view = start(jamb({"Physics", "English Language", "Chemistry"}));

  // The id must have the form of a lowercase version 4 UUID.
  EXPECT_TRUE(std::regex_match(
      view.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  std::vector<std::string> subjects;
  for (const auto& q : view.questions) subjects.push_back(q.subject);
  // English Language comes first whatever its place in the request; the other subjects keep the
  // order sent.
  EXPECT_EQ(subjects,
            (std::vector<std::string>{"English Language", "English Language", "English Language", "Physics",
                                      "Physics", "Physics", "Chemistry", "Chemistry", "Chemistry"}));
  EXPECT_EQ(view.config, jamb({"Physics", "English Language", "Chemistry"}));
  // Three JAMB subjects give 5400 seconds, all remaining because the fixture's monotonic clock has
  // not moved.
  EXPECT_EQ(view.durationSec, 5400);
  EXPECT_DOUBLE_EQ(view.remainingSec, 5400);
  EXPECT_TRUE(view.answers.empty() && view.typed.empty());
  EXPECT_EQ(view.current, 0);
  EXPECT_EQ(view.displayName, "Ada Obi");
  EXPECT_EQ(view.username, "ada");
  EXPECT_FALSE(view.seatId);

  db::Session r = row(view.id);
  EXPECT_EQ(r.surface, "me");
  EXPECT_EQ(r.configJson, json_form::to_text(jamb({"Physics", "English Language", "Chemistry"})));
  EXPECT_EQ(records::read_question_ids(r.questionIdsJson).size(), 9u);
  EXPECT_EQ(r.answersJson, "{}");
  EXPECT_EQ(r.typedJson, "{}");
  EXPECT_EQ(r.startedAt.size(), 24u);
  EXPECT_EQ(r.timeUsedSec, 0);
  EXPECT_FALSE(r.seatId || r.machine || r.submittedAt || r.resultJson || r.theoryJson || r.uploadedAt ||
               r.serverSessionId);
  // The session's timer starts at once, at zero elapsed.
  EXPECT_DOUBLE_EQ(app->timer_elapsed(view.id, -1), 0);

  auto log = usage();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "session_start");
  EXPECT_EQ(log[0].seatId, std::nullopt);
  // The log keeps the subjects as sent, not in the served order, and a null year for the desktop
  // start.
  EXPECT_EQ(log[0].data, R"({"exam":"jamb","session":")" + view.id +
                             R"(","subjects":["Physics","English Language","Chemistry"],"year":null})");

  // A learner's start carries the seat and machine, and its year.
  ExamConfig waec{"learn", ExamKind::waec, {"Physics"}, "2020", true};
  store_pack({.exam = "waec", .subject = "Physics", .questions = testing::questions_of(numbered("w", 2))});
  records::SessionView lv = start(waec, learner("seat-1"));
  EXPECT_EQ(lv.seatId, "seat-1");
  EXPECT_EQ(row(lv.id).machine, "Android phone at 10.0.0.9");
  // Even with one subject, WAEC gets 10800 seconds.
  EXPECT_EQ(lv.durationSec, 10800);
  EXPECT_EQ(usage().back().seatId, "seat-1");
  EXPECT_EQ(usage().back().data,
            R"({"exam":"waec","session":")" + lv.id + R"(","subjects":["Physics"],"year":"2020"})");
}

TEST_F(StartTest, ConfigurationsOfTheTwoFrontEnds) {
  ExamConfig sent{"learn", ExamKind::jamb, {"Physics"}, "2021", true};
  // The desktop form only sets the surface to "me"; year and flag pass through as sent.
  EXPECT_EQ(desktop_exam_config(sent), (ExamConfig{"me", ExamKind::jamb, {"Physics"}, "2021", true}));
  // Each case pairs the learner's sent flag with the one learner_exam_config keeps: only WAEC
  // keeps a true flag.
  struct Case {
    ExamKind exam;
    bool sent, stored;
  } cases[] = {{ExamKind::waec, true, true},
               {ExamKind::waec, false, false},
               {ExamKind::jamb, true, false},
               {ExamKind::ai, true, false}};
  for (const auto& c : cases) {
    records::StartReq body{c.exam, {"Physics"}, std::nullopt, c.sent};
    EXPECT_EQ(learner_exam_config(body), (ExamConfig{"learn", c.exam, {"Physics"}, std::nullopt, c.stored}));
  }
}

// Everything that can refuse a start is checked before the running session
// is closed: a refused start leaves it running, with nothing written.
TEST_F(StartTest, RefusalsLeaveTheRunningSessionAsItWas) {
  struct Case {
    ExamConfig config;
    std::string error;
  } cases[] = {
      {jamb({}), "Pick at least one subject."},
      {jamb({"Physics", "Physics"}), "A subject is picked twice."},
      {jamb({"Physics", "Nowhere", "Biology"}), "Nowhere is not downloaded on this computer yet."},
      {jamb({"Biology"}), "Biology is not downloaded on this computer yet."},
      {jamb({"Geography"}), "Geography is not downloaded on this computer yet."},
      {jamb({"Music"}),
       "No Music questions are on this computer for that year. Download the questions first."},
      {jamb({"Physics", "Art"}),
       "No Art questions are on this computer for that year. Download the questions first."},
  };
  // One running session per surface is snapshotted with the log, so each refusal can be shown to
  // change nothing.
  records::SessionView desk = start(jamb({"Physics"}));
  records::SessionView seat = start(jamb({"Physics"}, "learn"), learner("A"));
  const db::Session desk_row = row(desk.id), seat_row = row(seat.id);
  const auto log = usage();
  for (const auto& c : cases) {
    // Each refusal is tried from both front ends and must give the same message.
    EXPECT_EQ(error_of(start_session(app, c.config, kDesktop)), c.error);
    ExamConfig learn = c.config;
    learn.surface = "learn";
    EXPECT_EQ(error_of(start_session(app, learn, learner("A"))), c.error);
  }
  EXPECT_EQ(row(desk.id), desk_row);
  EXPECT_EQ(row(seat.id), seat_row);
  EXPECT_EQ(running().size(), 2u);
  EXPECT_EQ(usage(), log);
  EXPECT_EQ(run(current_session(app, "me", std::nullopt))->id, desk.id);

  // A start that goes ahead closes it.
  records::SessionView next = start(jamb({"Chemistry"}));
  // A start that passes every check auto-submits the surface's running session and leaves the new
  // one running.
  EXPECT_EQ(row(desk.id).status, "auto_submitted");
  EXPECT_EQ(row(next.id).status, "in_progress");
}

TEST_F(StartTest, AStartClosesOnlyItsOwnSurfaceAndSeat) {
  records::SessionView desk = start(jamb({"Physics"}));
  records::SessionView a1 = start(jamb({"Physics"}, "learn"), learner("A"));
  records::SessionView b1 = start(jamb({"Physics"}, "learn"), learner("B"));
  // This second start at seat A closes a1 only; seat B's session and the desktop's stay running.
  records::SessionView a2 = start(jamb({"Chemistry"}, "learn"), learner("A"));
  EXPECT_EQ(row(a1.id).status, "auto_submitted");
  EXPECT_EQ(row(b1.id).status, "in_progress");
  EXPECT_EQ(row(desk.id).status, "in_progress");
  EXPECT_EQ(row(a2.id).status, "in_progress");
  records::SessionView desk2 = start(jamb({"Chemistry"}));
  EXPECT_EQ(row(desk.id).status, "auto_submitted");
  // desk2, b1 and a2 are still running.
  EXPECT_EQ(running().size(), 3u);
  EXPECT_EQ(run(current_session(app, "me", std::nullopt))->id, desk2.id);
  EXPECT_EQ(run(current_session(app, "learn", std::string("A")))->id, a2.id);
  EXPECT_FALSE(run(current_session(app, "learn", std::string("C"))));

  // Seat A passes to someone else: their start leaves the former owner's
  // exam running, and each finds only their own.
  // The next owner of seat A, in its next owner era, under the username the
  // former owner had: nothing of the former owner's is theirs.
  SessionOwner next_owner{
      .username = "u-A", .displayName = "Dan New", .seatId = "A", .machine = "Computer at 10.0.0.7", .ownerEra = 1};
  // ownerEra 1 marks a new tenure of seat A, so this start leaves a2, of era 0, running despite
  // the same username.
  records::SessionView d1 = start(jamb({"Physics"}, "learn"), next_owner);
  EXPECT_EQ(row(a2.id).status, "in_progress");
  EXPECT_EQ(row(d1.id).ownerEra, 1);
  EXPECT_EQ(row(a2.id).ownerEra, 0);
  EXPECT_EQ(run(current_session(app, "learn", std::string("A"), db::Tenure{1, "u-A"}))->id, d1.id);
  // The tenure's username matches regardless of case: "U-a" finds the session stored for "u-A",
  // while another username finds nothing.
  EXPECT_EQ(run(current_session(app, "learn", std::string("A"), db::Tenure{0, "U-a"}))->id, a2.id);
  EXPECT_FALSE(run(current_session(app, "learn", std::string("A"), db::Tenure{0, "eve"})));
  // A second start of the new owner closes their own exam only.
  records::SessionView d2 = start(jamb({"Chemistry"}, "learn"), next_owner);
  EXPECT_EQ(row(d1.id).status, "auto_submitted");
  EXPECT_EQ(row(a2.id).status, "in_progress");
  EXPECT_EQ(row(d2.id).status, "in_progress");
}

// Starts of one surface and seat at the same moment: one session is left
// running, each other one closed by a later start.
TEST_F(StartTest, OverlappingStartsLeaveOneRunningSession) {
  // Six starts per front end are spawned together on one surface and seat each, twelve in all.
  constexpr int kStarts = 6;
  std::atomic<int> done{0};
  for (int i = 0; i < kStarts; ++i) {
    rt.spawn([&]() -> awaitable<void> {
      co_await start_session(app, jamb({"Physics"}, "learn"), learner("A"));
      ++done;
    });
    rt.spawn([&]() -> awaitable<void> {
      co_await start_session(app, jamb({"Physics"}), kDesktop);
      ++done;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return done == 2 * kStarts; }));
  auto live = running();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_NE(live[0].surface, live[1].surface);
  int starts = 0, closes = 0;
  for (const auto& e : usage()) {
    starts += e.kind == "session_start";
    closes += e.kind == "session_auto_submit";
  }
  EXPECT_EQ(starts, 2 * kStarts);
  // Each front end's six starts close the five sessions before the last one: 2 × 5 = 10
  // auto-submit entries.
  EXPECT_EQ(closes, 2 * (kStarts - 1));
  // Every per-start lock is gone once the starts have finished.
  EXPECT_EQ(app->start_locks.size(), 0u);
}

// After a restart the running session resumes from the time used stored at
// its last save; the time the program was closed is not counted.
TEST_F(StartTest, ResumesAfterARestart) {
  // With two subjects the allowance is 3600 seconds.
  records::SessionView view = start(jamb({"Physics", "Chemistry"}));
  mono->advance(100);
  // Saving the answer stores 100 seconds as time used.
  run(record_answer(app, view.id, "p1", 1, std::nullopt, std::nullopt));

  mono->advance(5000);  // closed meanwhile
  // A fresh App on the same store stands in for a restart, and it starts with no timers.
  app = app_on(rt);
  EXPECT_TRUE(app->timer_snapshot().empty());
  auto resumed = run(current_session(app, "me", std::nullopt));
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->id, view.id);
  // 3600 − 100 = 3500 seconds remain, because the 5000 seconds while closed are not counted.
  EXPECT_DOUBLE_EQ(resumed->remainingSec, 3600 - 100);
  EXPECT_EQ(resumed->answers, (records::Answers{{"p1", 1}}));
  mono->advance(10);
  // Reopening timed the session on from the stored 100 s, so 10 more seconds leave 3490.
  EXPECT_DOUBLE_EQ(run(current_session(app, "me", std::nullopt))->remainingSec, 3600 - 110);
  // Reopening does not write.
  EXPECT_DOUBLE_EQ(row(view.id).timeUsedSec, 100);

  // Only the desktop's surface is looked at.
  run(submit_session(app, view.id, false));
  start(jamb({"Physics"}, "learn"), learner("A"));
  EXPECT_FALSE(run(current_session(app, "me", std::nullopt)));
}

}  // namespace
}  // namespace vellix::exam
