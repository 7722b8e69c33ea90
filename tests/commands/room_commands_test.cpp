// The room commands over a real store: the live list of signed-in learners
// with their running exams, ending a learner, and the centre's results.

#include "commands/room_commands.hpp"

#include <gtest/gtest.h>

#include "support/session_store.hpp"

namespace vellix::commands {
namespace {

using testing::numbered;
using testing::questions_of;

// 2026-03-01T09:30:05Z
constexpr SysTime kSince{std::chrono::seconds(1'772'357'405)};

// Builds learner sign-ins and learner session rows over the session store that live, end_learner
// and centre_results read.
class RoomCommandsTest : public testing::SessionStoreFixture {
 protected:
  // Every sign-in shares kSince as its start; seen_after_seconds moves only lastSeen, which is how
  // seat-z's lastSeen ends up 30 s later.
  void sign_in(std::string token, std::string seat, std::string full_name, int seen_after_seconds = 0) {
    app->put_learner(token, LearnerSession{.seatId = seat,
                                           .username = "u-" + seat,
                                           .fullName = std::move(full_name),
                                           .machine = "Phone at 10.0.0.7",
                                           .since = kSince,
                                           .lastSeen = kSince + std::chrono::seconds(seen_after_seconds)});
  }

  // A learner session of `seat`, sat by the learner sign_in puts on it;
  // 1800 s allowed.
  db::Session learn(std::string id, std::string seat, std::string configJson, std::string idsJson,
                    std::string status = "in_progress") {
    // The username "u-" + seat matches what sign_in gives the same seat, so the row counts as the
    // signed-in learner's own. submittedAt is set only for finished statuses.
    db::Session s = session_row(std::move(id), std::move(configJson), {});
    s.surface = "learn";
    s.username = "u-" + seat;
    s.seatId = std::move(seat);
    s.questionIdsJson = std::move(idsJson);
    s.durationSec = 1800;
    s.status = std::move(status);
    if (s.status != "in_progress") s.submittedAt = "2026-03-01T09:10:00.000Z";
    return s;
  }

  template <class T>
  std::string text(awaitable<T> task) {
    return json_form::to_text(run(std::move(task)));
  }
};

// With no one signed in, live is an empty list.
TEST_F(RoomCommandsTest, LiveListsEveryLearnerWithTheirRunningExamByNameBytes) {
  EXPECT_EQ(text(live(app)), "[]");

  // Answered: an option, an option with a typed text (once), a typed text;
  // blank typed texts are not answers.
  db::Session a =
      learn("sa", "seat-a", R"({"surface":"learn","exam":"jamb","subjects":["Physics"],"year":"2019"})",
            R"(["q1","q2","q3","q4","q5"])");
  a.answersJson = R"({"q1":0,"q2":3})";
  a.typedJson = R"({"q2":"both","q3":" \u00a0\u3000\u2028 ","q4":"x"})";
  insert(a);
  // A timer started at 100 and the clock moved on by 50 gives remainingSec 1800 - 100 - 50 = 1650.
  app->timer_start("sa", 100);
  mono->advance(50);
  // Nothing reads: counted as empty, labelled as the default exam, and its
  // time used up.
  db::Session broken = learn("sl", "seat-l", "nope", "nope");
  broken.answersJson = "nope";
  broken.typedJson = "[1]";
  broken.timeUsedSec = 5000;
  insert(broken);
  insert(learn("sb", "seat-b", R"({"surface":"learn","exam":"ai","subjects":["Physics"],"year":null})",
               R"(["q1"])"));
  // Not running: a finished exam of the seat, and the desktop's session.
  insert(learn("done", "seat-z", R"({"surface":"learn","exam":"jamb","subjects":["Physics"]})", R"(["q1"])",
               "submitted"));
  insert(session_row("desk", testing::config_text("jamb", {"Physics"}), {"q1"}));

  // The sign-in order differs from the expected order, which sorts by full-name bytes: "Ada Obi" <
  // "Bisi Ola" < "Zed Musa" < "ada lower", since capitals sort before lowercase.
  sign_in("t-l", "seat-l", "ada lower");
  sign_in("t-z", "seat-z", "Zed Musa", 30);
  sign_in("t-a", "seat-a", "Ada Obi");
  sign_in("t-b", "seat-b", "Bisi Ola");

  constexpr std::string_view kTimes =
      R"("since":"2026-03-01T09:30:05+00:00","lastSeen":"2026-03-01T09:30:05+00:00")";
  const std::string expected =
      std::string(
          R"([{"seatId":"seat-a","fullName":"Ada Obi","username":"u-seat-a","machine":"Phone at 10.0.0.7",)") +
      std::string(kTimes) +
      ",\"exam\":\"JAMB \u00b7 2019\""
      R"(,"answered":3,"total":5,"remainingSec":1650.0,"ownerEra":0},)" +
      R"({"seatId":"seat-b","fullName":"Bisi Ola","username":"u-seat-b","machine":"Phone at 10.0.0.7",)" +
      std::string(kTimes) +
      R"(,"exam":"AI Predicted JAMB 2027","answered":0,"total":1,"remainingSec":1800.0,"ownerEra":0},)" +
      R"({"seatId":"seat-z","fullName":"Zed Musa","username":"u-seat-z","machine":"Phone at 10.0.0.7",)" +
      R"("since":"2026-03-01T09:30:05+00:00","lastSeen":"2026-03-01T09:30:35+00:00",)" +
      R"("exam":null,"answered":null,"total":null,"remainingSec":null,"ownerEra":0},)" +
      R"({"seatId":"seat-l","fullName":"ada lower","username":"u-seat-l","machine":"Phone at 10.0.0.7",)" +
      std::string(kTimes) + R"(,"exam":"JAMB","answered":0,"total":0,"remainingSec":0.0,"ownerEra":0}])";
  EXPECT_EQ(text(live(app)), expected);
  // Only read: no timer was started and nothing written.
  EXPECT_EQ(app->timer_elapsed("sb", -1), -1);
  EXPECT_EQ(row("sb").timeUsedSec, 0);
}

// A seat that changed hands: the exam its former owner left running is not
// the signed-in learner's, and `live` shows only the learner's own.
TEST_F(RoomCommandsTest, LiveShowsTheLearnersOwnExamNotOneAFormerOwnerLeftRunning) {
  const std::string config = R"({"surface":"learn","exam":"jamb","subjects":["Physics"],"year":null})";
  // The row is on seat-c but belongs to username "ada", not "u-seat-c", so live must not show it.
  db::Session former = learn("former", "seat-c", config, R"(["q1","q2","q3"])");
  former.username = "ada";
  former.answersJson = R"({"q1":0})";
  insert(former);
  sign_in("t-c", "seat-c", "Dan New");
  auto rows = run(live(app));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].username, "u-seat-c");
  EXPECT_EQ(rows[0].exam, std::nullopt);
  EXPECT_EQ(rows[0].total, std::nullopt);

  // A row with the learner's own username is shown; no answers give answered 0.
  insert(learn("own", "seat-c", config, R"(["q1"])"));
  rows = run(live(app));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].exam, "JAMB");
  EXPECT_EQ(rows[0].total, 1);
  EXPECT_EQ(rows[0].answered, 0);
}

TEST_F(RoomCommandsTest, EndLearnerSubmitsTheSeatsExamAndSignsItsLearnersOut) {
  // The pack lets the forced submission be graded: with p1 answered, the stored result has correct
  // 1.
  store_pack({.subject = "Physics", .questions = questions_of(numbered("p", 3))});
  db::Session s =
      learn("sa", "seat-a", testing::config_text("jamb", {"Physics"}, false, "learn"), R"(["p1","p2","p3"])");
  s.answersJson = R"({"p1":1})";
  insert(s);
  sign_in("phone", "seat-a", "Ada Obi");
  sign_in("laptop", "seat-a", "Ada Obi");
  sign_in("other", "seat-b", "Bisi Ola");

  // The returned count is the number of learner sign-ins removed: two for seat-a, and the seat-b
  // sign-in is left alone.
  EXPECT_EQ(run(end_learner(app, "seat-a")), 2);
  db::Session ended = row("sa");
  EXPECT_EQ(ended.status, "auto_submitted");
  ASSERT_TRUE(ended.resultJson);
  EXPECT_EQ(json_form::parse(*ended.resultJson)["correct"], 1);
  EXPECT_FALSE(app->find_learner("phone"));
  EXPECT_FALSE(app->find_learner("laptop"));
  EXPECT_TRUE(app->find_learner("other"));

  // No running exam, or no such seat: nothing submitted, the entry still
  // written.
  EXPECT_EQ(run(end_learner(app, "seat-b")), 1);
  EXPECT_EQ(run(end_learner(app, "nobody")), 0);
  EXPECT_EQ(row("sa"), ended);

  // Each end_learner call writes one ended-by-admin entry, even for an unknown seat, and only the
  // submission entry carries data.
  struct Entry {
    std::string kind;
    std::optional<std::string> seat;
    bool has_data;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> entries;
  for (const db::UsageRow& u : usage()) entries.push_back({u.kind, u.seatId, u.data.has_value()});
  const std::vector<Entry> expected = {{"session_auto_submit", "seat-a", true},
                                       {"session_ended_by_admin", "seat-a", false},
                                       {"session_ended_by_admin", "seat-b", false},
                                       {"session_ended_by_admin", "nobody", false}};
  EXPECT_TRUE(entries == expected);

  // A store that cannot be read fails the command and changes nothing.
  sign_in("again", "seat-b", "Bisi Ola");
  // With the Session table renamed away, the command fails before signing anyone out, so "again"
  // is still signed in; live fails the same way.
  exec("ALTER TABLE Session RENAME TO SessionAway");
  EXPECT_NE(error_of(end_learner(app, "seat-b")), "<no error>");
  EXPECT_TRUE(app->find_learner("again"));
  EXPECT_NE(error_of(live(app)), "<no error>");
  exec("ALTER TABLE SessionAway RENAME TO Session");
}

// Only finished learner sessions are results: "running" is still in progress and "desk" is a
// desktop session without a seat. The minute counter gives "new" a later submittedAt than "old",
// so it comes first.
TEST_F(RoomCommandsTest, CentreResultsAreTheLearnersFinishedExamsNewestFirst) {
  EXPECT_EQ(text(centre_results(app)), "[]");
  constexpr char kResult[] =
      R"({"bySubject":[],"total":0,"outOf":0,"correct":0,"wrong":0,"unanswered":0,"theoryPending":0,"corrections":[]})";
  const std::string config = testing::config_text("jamb", {"Physics"}, false, "learn");
  int minute = 0;
  for (std::string id : {"old", "new", "running", "desk"}) {
    db::Session s = learn(id, "seat-a", config, "[]", id == "running" ? "in_progress" : "submitted");
    if (id == "desk") {
      s.surface = "me";
      s.seatId.reset();
    }
    if (s.submittedAt) s.submittedAt = "2026-03-01T09:1" + std::to_string(minute++) + ":00.000Z";
    s.resultJson = kResult;
    insert(s);
  }
  std::vector<std::string> ids;
  for (const records::PastResult& r : run(centre_results(app))) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "old"}));
}

}  // namespace
}  // namespace vellix::commands
