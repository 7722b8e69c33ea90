// The check-in against the in-process fake cloud over a real store: the
// stored session, the uploads as the cloud receives them, a result that
// cannot be uploaded, the cloud ending the session while a second check-in
// waits, each part of the reply applied, and the commands of the sync page.

#include "sync/check_in.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/operations.hpp"
#include "commands/error_text.hpp"
#include "commands/sync_commands.hpp"
#include "crypto/seal.hpp"
#include "db/seats.hpp"
#include "records/json_form.hpp"
#include "sync/check_in_fixture.hpp"

namespace vellix {
namespace {

using fake::Json;
using namespace std::chrono_literals;

// apply skips the cloud and hands a written reply to apply_check_in_reply together with a
// SentBatch, which stands for what the check-in sent and so bounds what the reply may acknowledge.
class CheckInTest : public testing::CheckInFixture {
 protected:
  // The reply of a check-in as the cloud would send it.
  static records::CheckInDto reply(std::string_view text) {
    return records::read_check_in_reply(json_form::parse(text));
  }

  sync::CheckInSummary apply(std::string_view text, sync::SentBatch sent = {}) {
    return run(sync::apply_check_in_reply(app, reply(text), std::move(sent)));
  }

  // Two downloaded packs at v1 and none other.
  void store_pack_rows() {
    // Rows go straight into the Pack table, so the count test needs no download.
    run(app->db.write([](SQLite::Database& c) {
      c.exec(
          "INSERT INTO Pack (id, exam, subject, version, questionCount, years, sizeBytes, downloadedAt) VALUES "
          "('old', 'jamb', 'Physics', 'v1', 3, '2020', 1, '2026-03-01T09:00:00.000Z'), "
          "('current', 'jamb', 'Biology', 'v1', 3, '2020', 1, '2026-03-01T09:00:00.000Z')");
    }));
  }

  // Signs in and starts a check-in that the cloud refuses with
  // "UNAUTHENTICATED" after half a second; gives it once the cloud has it.
  std::future<sync::CheckInSummary> start_refused_check_in() {
    sign_in();
    fake::Fault ended = fake::Fault::error("UNAUTHENTICATED", "Your session has ended.");
    // The delay holds the request open at the fake for half a second, long enough for the test to
    // act while the check-in waits on the cloud.
    ended.delay = 500ms;
    cloud.set_fault("desktopCheckIn", ended);
    auto running = asio::co_spawn(rt.executor(), sync::run_check_in(app), asio::use_future);
    // Waits until the fake has the request, so the check-in has sent and still holds the check-in
    // lock when the caller goes on.
    EXPECT_TRUE(testing::eventually([&] { return check_ins() == 1; }));
    return running;
  }

  std::vector<bool> acked_usage() {
    return run(app->db.read([](SQLite::Database& c) {
      std::vector<bool> out;
      SQLite::Statement q(c, "SELECT acked FROM UsageLog ORDER BY seq");
      while (q.executeStep()) out.push_back(q.getColumn(0).getInt() == 1);
      return out;
    }));
  }
};

TEST_F(CheckInTest, ASavedSessionIsHeldInMemoryAndSealedInTheStore) {
  // The password, spaces at both ends included, is given exactly as the account has it.
  cloud.add_account({.id = "stu-bo", .userName = "bo", .password = " pw ", .firstName = "Bo", .lastName = "Ali"});
  auto login = [this]() -> awaitable<records::Auth> {
    cloud::CloudClient client = co_await cloud_client(app);
    co_return co_await cloud::desktop_login(std::move(client), "bo", Secret(" pw "));
  };
  records::Auth auth = run(login());
  run(sync::save_session(app, app->reset_count(), auth.token, auth.student));

  EXPECT_EQ(app->cloud_token(), auth.token.expose());
  auto stored = setting(db::setting::kCloudToken);
  ASSERT_TRUE(stored);
  // The stored token is padded standard Base64 of a box sealed with the App's data key; opening it
  // gives the token back.
  auto sealed = base64_decode(*stored, Base64Padding::with);
  ASSERT_TRUE(sealed) << "padded standard Base64";
  auto opened = crypto::open_sealed(app->data_key, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(std::string(opened->begin(), opened->end()), auth.token.expose());
  // The student is stored with username in lower case and email null when the account has none.
  EXPECT_EQ(setting(db::setting::kMe), R"({"id":"stu-bo","username":"bo","firstName":"Bo","lastName":"Ali","email":null})");

  // The four numbers serialize in field order: results sent, theory marked, seats updated, packs
  // with updates.
  EXPECT_EQ(sync::serialize_check_in_summary({1, 2, 3, 4}),
            R"({"resultsSent":1,"theoryMarked":2,"seatsUpdated":3,"packsWithUpdates":4})");
}

TEST_F(CheckInTest, FinishedSessionsGoOutAsTheCloudReceivesThem) {
  sign_in();
  struct Case {
    std::string id;
    std::function<void(db::Session&)> change;
    Json expected;  // every member the upload has, answers in any order
  };
  const std::string started = "2026-03-01T09:00:00.000Z";
  const Json scores = Json::parse(R"([{"subject":"English Language","score":40.0},{"subject":"Literature","score":10.0}])");
  const std::vector<Case> cases = {
      {"waec-full",
       [](db::Session& s) {
         // true gives examMode "full", false gives "obj".
         s.configJson = testing::config_text("waec", {"English Language", "Literature"}, true);
         s.seatId = "seat-1";
         // 119.9 s becomes timeSpentMin 1 and the 59 s below becomes 0: whole minutes, rounded
         // down.
         s.timeUsedSec = 119.9;
         // The typed answer keeps its trailing space and goes out beside o1's chosen answer; o2's
         // blank answer is left out.
         s.typedJson = R"({"o1":"a typed answer ","o2":"  \t"})";
       },
       {{"clientSessionId", "waec-full"}, {"seatId", "seat-1"}, {"exam", "waec"},
        {"subjects", {"English Language", "Literature"}}, {"examMode", "full"}, {"startedAt", started},
        {"submittedAt", "2026-03-01T09:20:00.000Z"}, {"timeSpentMin", 1}, {"questionIds", {"o1", "o2"}},
        {"answers", Json::parse(R"([{"questionId":"o1","answer":"B"},{"questionId":"o2","answer":"B"},
                                     {"questionId":"o1","answer":"a typed answer "}])")},
        {"scores", scores}}},
      {"waec-obj",
       [](db::Session& s) {
         s.configJson = testing::config_text("waec", {"English Language", "Literature"}, false);
         // Choice indexes go out as letters: 0 as A, 2 as C.
         s.answersJson = R"({"o1":0,"o2":2})";
         s.timeUsedSec = 59;
       },
       {{"clientSessionId", "waec-obj"}, {"exam", "waec"}, {"subjects", {"English Language", "Literature"}},
        {"examMode", "obj"}, {"startedAt", started}, {"submittedAt", "2026-03-01T09:20:00.000Z"},
        {"timeSpentMin", 0}, {"questionIds", {"o1", "o2"}},
        {"answers", Json::parse(R"([{"questionId":"o1","answer":"A"},{"questionId":"o2","answer":"C"}])")},
        {"scores", scores}}},
      {"jamb-unsubmitted",
       [](db::Session& s) {
         s.configJson = R"({"surface":"me","exam":"jamb","subjects":["English Language","Literature"],"year":"2019"})";
         // With no submission time the upload uses startedAt as submittedAt; the configured year
         // goes out as year and no examMode is sent.
         s.submittedAt.reset();
         s.status = "auto_submitted";
       },
       {{"clientSessionId", "jamb-unsubmitted"}, {"exam", "jamb"}, {"subjects", {"English Language", "Literature"}},
        {"year", "2019"}, {"startedAt", started}, {"submittedAt", started}, {"timeSpentMin", 10},
        {"questionIds", {"o1", "o2"}},
        {"answers", Json::parse(R"([{"questionId":"o1","answer":"B"},{"questionId":"o2","answer":"B"}])")},
        {"scores", scores}}},
  };
  for (const Case& c : cases) {
    db::Session s = finished(c.id, "2026-03-01T09:20:00.000Z");
    c.change(s);
    store(std::move(s));
  }

  sync::CheckInSummary summary = run(sync::run_check_in(app));
  EXPECT_EQ(summary.resultsSent, 3);
  EXPECT_TRUE(app->online);
  EXPECT_TRUE(unsent_ids().empty());

  const Json received = cloud.received_results();
  ASSERT_EQ(received.size(), cases.size()) << received.dump();
  // Answers are compared as multisets of their JSON text, so order does not matter but a repeated
  // answer does.
  auto answers_of = [](const Json& upload) {
    std::multiset<std::string> out;
    for (const auto& a : upload["answers"]) out.insert(a.dump());
    return out;
  };
  for (const Case& c : cases) {
    Json got;
    for (const auto& r : received) {
      // A missing upload leaves got null, which fails both comparisons below.
      if (r["clientSessionId"] == c.id) got = r;
    }
    EXPECT_EQ(answers_of(got), answers_of(c.expected)) << c.id;
    got.erase("answers");
    Json want = c.expected;
    want.erase("answers");
    EXPECT_EQ(got, want) << c.id;
  }
  for (const std::string& id : {"waec-full", "waec-obj", "jamb-unsubmitted"}) {
    // Each uploaded session is marked with an upload time.
    EXPECT_TRUE(run(db::get_session(app->db, id))->uploadedAt) << id;
  }
}

TEST_F(CheckInTest, AResultThatDoesNotReadIsLeftOutLoggedAndStaysUnsent) {
  sign_in();
  db::Session bad = finished("bad", "2026-03-01T09:10:00.000Z");
  bad.resultJson = "{not json";
  store(std::move(bad));
  store(finished("good", "2026-03-01T09:20:00.000Z"));

  // Two rounds show the bad result is skipped and logged on every check-in and never marked sent,
  // while good goes out only once.
  for (int round = 0; round < 2; ++round) {
    log::Capture logs;
    run(sync::run_check_in(app));
    EXPECT_TRUE(logs.contains("WARN vellix_core::sync: result bad not uploadable: no result")) << round;
    EXPECT_EQ(unsent_ids(), std::vector<std::string>{"bad"}) << round;
  }
  const Json received = cloud.received_results();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["clientSessionId"], "good");
}

TEST_F(CheckInTest, TheCloudEndingTheSessionFailsTheWaitingCheckInTooWithoutSendingIt) {
  // Without a signed-in session the check-in fails before any request.
  EXPECT_EQ(error_of(sync::run_check_in(app)), "NEEDS_PASSWORD");  // never signed in
  EXPECT_EQ(check_ins(), 0u);

  auto first = start_refused_check_in();
  // The first check-in still holds the lock while the cloud delays its reply, so the second waits
  // on it.
  EXPECT_FALSE(app->check_in_lock.try_lock().owns());
  auto second = asio::co_spawn(rt.executor(), sync::run_check_in(app), asio::use_future);

  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(20s), std::future_status::ready);
    try {
      f->get();
      ADD_FAILURE() << "the check-in succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), "NEEDS_PASSWORD");
      // The cloud's UNAUTHENTICATED becomes NEEDS_PASSWORD with no CloudError left inside; the
      // waiting second check-in fails the same way without sending, so there is one request in
      // all.
      EXPECT_EQ(e.find<cloud::CloudError>(), nullptr);
    }
  }
  EXPECT_EQ(check_ins(), 1u);
  EXPECT_FALSE(app->is_signed_in());
  EXPECT_FALSE(app->online);
  // Only the token in memory went: the stored session stays.
  EXPECT_TRUE(setting(db::setting::kCloudToken));
  EXPECT_TRUE(setting(db::setting::kMe));

  // Another refusal is shown with its code and keeps the session.
  sign_in();
  cloud.set_fault("desktopCheckIn", fake::Fault::error("BAD_DEVICE", "Unknown device."));
  std::string text;
  try {
    run(commands::check_in(app));
  } catch (...) {
    text = commands::error_text(std::current_exception());
  }
  // The command's error text is the cloud's code and message joined by a colon and a space.
  EXPECT_EQ(text, "BAD_DEVICE: Unknown device.");
  EXPECT_TRUE(app->is_signed_in());
}

TEST_F(CheckInTest, ARefusalOfAnOldTokenKeepsTheTokenOfASignInMadeMeanwhile) {
  auto first = start_refused_check_in();
  // The user signs in again while the old token's check-in is on its way.
  app->set_cloud_token("tok-fresh");
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(first.get(), Error);
  // The refusal signs out only the token it was sent with; a token set meanwhile stays.
  EXPECT_EQ(app->cloud_token(), std::optional<std::string>("tok-fresh"));
}

TEST_F(CheckInTest, AcknowledgementsCoverOnlyWhatThisCheckInSent) {
  sign_in();
  store(finished("s1", "2026-03-01T09:20:00.000Z"));
  db::Session live = finished("live", std::nullopt);
  live.status = "in_progress";
  live.resultJson.reset();
  store(live);
  // A cloud that answers beyond what it received: a running session and
  // usage rows it never saw.
  cloud.ack_extra_results({"live"});
  // The fake acknowledges live though it was never sent, and a usage seq of 10 reaches past every
  // row that exists.
  cloud.set_usage_ack_seq(10);
  fake::Fault slow;
  slow.delay = 300ms;
  // A fault with only a delay slows the reply without failing it.
  cloud.set_fault("desktopCheckIn", slow);
  auto check_in_adding_a_row_meanwhile = [&] {
    auto running = asio::co_spawn(rt.executor(), sync::run_check_in(app), asio::use_future);
    const std::size_t before = check_ins();
    EXPECT_TRUE(testing::eventually([&] { return check_ins() > before; }));
    // The row is added after the request has reached the fake, so it was not part of what was
    // sent.
    add_usage(1);
    EXPECT_EQ(running.wait_for(20s), std::future_status::ready);
    return running.get();
  };

  // Nothing of the log sent: nothing acknowledged.
  auto summary = check_in_adding_a_row_meanwhile();
  EXPECT_EQ(summary.resultsSent, 2) << "every acknowledgement counts";
  EXPECT_TRUE(run(db::get_session(app->db, "s1"))->uploadedAt);
  // live was not in this check-in, so the cloud's acknowledgement of it leaves it unmarked.
  EXPECT_FALSE(run(db::get_session(app->db, "live"))->uploadedAt);
  // No usage row existed at sending, so the acknowledged seq of 10 marks none.
  EXPECT_EQ(acked_usage(), (std::vector<bool>{false}));

  // Row 1 sent, row 2 added meanwhile: only row 1.
  check_in_adding_a_row_meanwhile();
  // The acknowledged seq of 10 is held to the one row this check-in sent.
  EXPECT_EQ(acked_usage(), (std::vector<bool>{true, false}));

  // Once finished, the session the cloud named early goes out like any other.
  cloud.clear_fault("desktopCheckIn");
  cloud.ack_extra_results({});
  cloud.set_usage_ack_seq(std::nullopt);
  // Finishing live gives it a result, so the next check-in sends it.
  run(db::finish_session(app->db, "live", "submitted", "2026-03-01T09:30:00.000Z",
                         records::result_text(testing::two_subject_result()), 60));
  EXPECT_EQ(run(sync::run_check_in(app)).resultsSent, 1);
  EXPECT_TRUE(unsent_ids().empty());
  // The row added meanwhile is now sent and acknowledged too.
  EXPECT_EQ(acked_usage(), (std::vector<bool>{true, true}));
}

TEST_F(CheckInTest, AReplyWithoutAccountOrCentreChangesNeither) {
  run(db::set_setting(app->db, db::setting::kMe, R"({"id":"u0","username":"old","firstName":"O","lastName":"L","email":null})"));
  run(db::set_setting(app->db, db::setting::kCentre, R"({"id":"c0"})"));
  add_usage(3);
  // The batch names no sessions and a usage position of 3, yet usageAckSeq 0 acknowledges nothing.
  auto summary = apply(R"({"kind":"personal","usageAckSeq":0,"usageChainOk":true})", {{}, 3});

  EXPECT_EQ(summary, (sync::CheckInSummary{0, 0, 0, 0}));
  // The check-in time is the fixture's wall clock in RFC 3339 form.
  EXPECT_EQ(setting(db::setting::kLastCheckInAt), format_rfc3339(wall->now()));
  EXPECT_EQ(setting(db::setting::kMe), R"({"id":"u0","username":"old","firstName":"O","lastName":"L","email":null})");
  EXPECT_EQ(setting(db::setting::kCentre), R"({"id":"c0"})");
  EXPECT_TRUE(run(db::all_seats(app->db)).empty());
  EXPECT_EQ(acked_usage(), (std::vector<bool>{false, false, false})) << "usageAckSeq 0 acknowledges nothing";
  EXPECT_EQ(run(db::recent_activity(app->db, 1))[0].text, "Connected to Vellix: 0 results sent, 0 seats checked.");
}

TEST_F(CheckInTest, OtherResultsAreKeptForAPersonalAccountOnly) {
  store(finished("s1", "2026-03-01T09:20:00.000Z"));
  const std::string centre_reply = R"({"kind":"centre","usageAckSeq":0,"usageChainOk":true,
    "student":{"id":"stu-ada","userName":"ada","firstName":"Ada","lastName":"Obi","email":"ada@example.org"},
    "centre":{"id":"c1","name":"Hall","state":"Lagos","phone":"1","ownerUsername":"ada","createdAt":"2026-01-01",
              "seats":[{"id":"seat-1","number":1},{"id":"seat-2","number":2},{"id":"seat-3","number":3}]},
    "results":[{"clientSessionId":"s1","serverSessionId":"srv-1"}],
    "otherResults":[{"id":"web-1","at":"2026-02-01T10:00:00Z","exam":"jamb","subjects":[],"total":0,"outOf":0,
                     "minutes":1,"correct":0,"wrong":0,"unanswered":0,"theoryPending":0,"origin":"web"}]})";
  // s1 is in the sent batch, so its acknowledgement counts and stores srv-1 as its server id.
  auto summary = apply(centre_reply, {{"s1"}, std::nullopt});
  // One result, no theory marks, three seats from the centre's list, no packs.
  EXPECT_EQ(summary, (sync::CheckInSummary{1, 0, 3, 0}));
  EXPECT_EQ(run(db::recent_activity(app->db, 1))[0].text, "Connected to Vellix: 1 result sent, 3 seats checked.");
  EXPECT_EQ(run(db::get_session(app->db, "s1"))->serverSessionId, "srv-1");
  EXPECT_EQ(run(db::all_seats(app->db)).size(), 3u);
  // The stored centre keeps id, name, state, phone and owner, with deviceId null; createdAt and
  // seats are not part of it.
  EXPECT_EQ(setting(db::setting::kCentre),
            R"({"id":"c1","name":"Hall","state":"Lagos","phone":"1","ownerUsername":"ada","deviceId":null})");
  EXPECT_EQ(setting(db::setting::kMe),
            R"({"id":"stu-ada","username":"ada","firstName":"Ada","lastName":"Obi","email":"ada@example.org"})");
  // A centre reply keeps none of otherResults.
  EXPECT_TRUE(run(db::remote_exams(app->db, 10)).empty());

  std::string personal = centre_reply;
  // The first "centre", is the kind's value, so the replace makes kind personal and leaves the
  // centre object alone.
  personal.replace(personal.find("\"centre\","), 9, "\"personal\",");
  apply(personal, {{"s1"}, std::nullopt});
  auto kept = run(db::remote_exams(app->db, 10));
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(json_form::parse(kept[0])["id"], "web-1");
}

TEST_F(CheckInTest, TheoryMarksAreAppliedSessionBySession) {
  db::Session t1 = finished("t1", "2026-03-01T09:20:00.000Z");
  // Theory questions q2 and q3 wait; t2 is a copy under another id.
  t1.resultJson = records::result_text(testing::two_subject_result({"q2", "q3"}));
  store(t1);
  t1.id = "t2";
  store(t1);
  const std::string marks = R"({"kind":"personal","usageAckSeq":0,"usageChainOk":true,"theoryMarks":[
    {"clientSessionId":"t1","questionId":"q2","score":4,"reason":"good","isCorrect":true,
     "subjectScores":[{"subject":"Literature","score":99}]},
    {"clientSessionId":"t2","questionId":"q2","score":2,"reason":null,"isCorrect":false,
     "subjectScores":[{"subject":"English Language","score":12.5},{"subject":"Literature","score":-12.5}]},
    {"clientSessionId":"t1","questionId":"qx","score":0,"isCorrect":false,
     "subjectScores":[{"subject":"Literature","score":50}]},
    {"clientSessionId":"gone","questionId":"q2","score":1,"isCorrect":true},
    {"clientSessionId":"t1","questionId":"q3","score":1.5,"isCorrect":false}]})";
  log::Capture logs;
  // Five marks: the one for gone fails and is logged, and qx names no question of t1, leaving 3
  // counted.
  auto summary = apply(marks);
  EXPECT_EQ(summary.theoryMarked, 3);
  EXPECT_TRUE(logs.contains("WARN vellix_core::sync: theory marks for gone: Exam not found.")) << fmt::format("{}", fmt::join(logs.lines(), "\n"));

  // t1: both theory answers marked; its last mark had no subject scores, so
  // none changed.
  db::Session one = *run(db::get_session(app->db, "t1"));
  records::ResultView r1 = records::read_result(*one.resultJson);
  EXPECT_EQ(r1.theoryPending, 0);
  // q2, marked correct, takes its score and reason; q3, marked not correct, becomes "marked" with
  // its score.
  EXPECT_EQ(r1.corrections[2].status, "correct");
  EXPECT_EQ(r1.corrections[2].score, 4.0);
  EXPECT_EQ(r1.corrections[2].reason, "good");
  EXPECT_EQ(r1.corrections[3].status, "marked");
  EXPECT_EQ(r1.corrections[3].score, 1.5);
  EXPECT_EQ(r1.corrections[3].reason, std::nullopt);
  // The 99 and 50 of earlier marks are not kept: Literature stays 10 and the total 40 + 10 = 50.
  EXPECT_EQ(r1.bySubject[1].score, 10);
  EXPECT_EQ(r1.total, 50);
  // Every mark for t1, qx included, is recorded in arrival order, scores as decimals and a missing
  // reason as null.
  EXPECT_EQ(one.theoryJson, R"([["q2",4.0,"good",true],["qx",0.0,null,false],["q3",1.5,null,false]])");

  // t2: halves rounded away from zero; one answer still waits.
  db::Session two = *run(db::get_session(app->db, "t2"));
  records::ResultView r2 = records::read_result(*two.resultJson);
  // 12.5 rounds to 13 and -12.5 to -13, so the total is 13 - 13 = 0.
  EXPECT_EQ(r2.bySubject[0].score, 13);
  EXPECT_EQ(r2.bySubject[1].score, -13);
  EXPECT_EQ(r2.total, 0);
  // Only q2 was marked for t2, so q3 still waits.
  EXPECT_EQ(r2.theoryPending, 1);
  EXPECT_EQ(two.theoryJson, R"([["q2",2.0,null,false]])");
  // round_score gives 0 for NaN and clamps a value past the int64 range to its maximum.
  EXPECT_EQ(sync::round_score(std::nan("")), 0);
  EXPECT_EQ(sync::round_score(1e300), std::numeric_limits<std::int64_t>::max());
}

TEST_F(CheckInTest, DownloadedPacksWithANewerVersionAreCounted) {
  store_pack_rows();
  auto summary = apply(R"({"kind":"personal","usageAckSeq":0,"usageChainOk":true,"packs":[
    {"packId":"old","exam":"jamb","subject":"Physics","version":"v2","questions":3,"years":"2020","sizeBytes":1},
    {"packId":"current","exam":"jamb","subject":"Biology","version":"v1","questions":3,"years":"2020","sizeBytes":1},
    {"packId":"never","exam":"jamb","subject":"Chemistry","version":"v9","questions":3,"years":"2020","sizeBytes":1}]})");
  // Only old counts: current has the same version and never is not downloaded.
  EXPECT_EQ(summary.packsWithUpdates, 1);
}

TEST_F(CheckInTest, SyncInfoOnANewComputer) {
  // An empty store: no time, nothing waiting, no activity.
  EXPECT_EQ(json_form::to_text(run(commands::sync_info(app))),
            R"({"lastOnlineAt":null,"resultsWaiting":0,"usageWaiting":0,"activity":[]})");
}

}  // namespace
}  // namespace vellix
