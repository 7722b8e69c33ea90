// The status snapshot: every member on a fresh install, the derived flags
// and mode rules over a table of stored settings, and a running desktop exam,
// also one whose stored text no longer reads.

#include "account/status.hpp"

#include <gtest/gtest.h>

#include <map>

#include "account/account_fixture.hpp"
#include "base/log.hpp"
#include "cloud/device.hpp"
#include "exam/session.hpp"
#include "exam/start.hpp"

namespace vellix {
namespace {

using testing::AccountFixture;

class StatusTest : public AccountFixture {};

TEST_F(StatusTest, AFreshInstallShowsEveryMemberInOrder) {
  testing::TempDir fresh_dir;
  app = testing::make_test_app(fresh_dir, rt);
  const std::string expected =
      fmt::format(R"({{"mode":"none","me":null,"centre":null,"online":false,)"
                  R"("device":{{"deviceId":"0123456789abcdef0123456789abcdef","machineLabel":{},)"
                  R"("platform":"linux","appVersion":"0.2.0"}},"adminLockOn":false,"locked":false,)"
                  R"("examInProgress":null,"setupDone":false,"apiEndpoint":{},"learnerExams":null}})",
                  json_form::to_text(cloud::machine_label()),
                  json_form::to_text(std::string(db::default_api_endpoint())));
  EXPECT_EQ(account::serialize_app_status(status()), expected);

  // The online flag is App's, as the last probe or check-in left it.
  app->online = true;
  EXPECT_TRUE(status().online);
}

TEST_F(StatusTest, StoredSettingsGiveTheModeLockAndSetUpMembers) {
  const std::string centre = R"({"id":"c1","name":"Hall","state":"Lagos","phone":"1","ownerUsername":"o"})";
  const std::string me =
      R"({"id":"stu-ada","username":"ada","firstName":"Ada","lastName":"Obi","email":null})";
  const std::string pin = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  // What the snapshot shows, in short: the mode, the centre's id and me's
  // username ("-" for null), adminLockOn, locked, setupDone.
  auto summary = [](const json_form::Value& s) {
    return fmt::format("{} centre={} me={} lockOn={} locked={} setup={}", s["mode"].get<std::string>(),
                       s["centre"].is_null() ? "-" : s["centre"]["id"].get<std::string>(),
                       s["me"].is_null() ? "-" : s["me"]["username"].get<std::string>(),
                       s["adminLockOn"].get<bool>(), s["locked"].get<bool>(), s["setupDone"].get<bool>());
  };
  struct Case {
    std::map<std::string, std::string> settings;
    bool unlocked;
    std::string shown;
  };
  // clang-format off
  const Case cases[] = {
      {{{"lockOn", "1"}}, false, "none centre=- me=- lockOn=false locked=false setup=false"},
      {{{"lockOn", "1"}, {"adminPinHash", pin}}, false, "none centre=- me=- lockOn=true locked=true setup=false"},
      {{{"lockOn", "1"}, {"adminPinHash", ""}}, true, "none centre=- me=- lockOn=true locked=false setup=false"},
      {{{"lockOn", "true"}, {"adminPinHash", pin}}, false, "none centre=- me=- lockOn=false locked=false setup=false"},
      {{{"lockOn", " 1"}, {"adminPinHash", pin}}, false, "none centre=- me=- lockOn=false locked=false setup=false"},
      {{{"mode", "personal"}, {"me", me}, {"centre", centre}, {"setupDone", "0"}}, false,
       "personal centre=- me=ada lockOn=false locked=false setup=true"},
      {{{"mode", "personal"}, {"me", R"({"id":"stu-ada"})"}}, false,
       "personal centre=- me=- lockOn=false locked=false setup=true"},
      {{{"mode", "centre"}, {"centre", centre}, {"setupDone", "1"}}, false,
       "centre centre=c1 me=- lockOn=false locked=false setup=true"},
      {{{"mode", "centre"}, {"centre", centre}, {"setupDone", "0"}}, false,
       "centre centre=c1 me=- lockOn=false locked=false setup=false"},
      {{{"mode", "centre"}, {"centre", centre}, {"setupDone", "true"}}, false,
       "centre centre=c1 me=- lockOn=false locked=false setup=false"},
      {{{"mode", "centre"}, {"centre", R"({"id":"c1"})"}, {"setupDone", "1"}}, false,
       "centre centre=- me=- lockOn=false locked=false setup=true"},
      {{{"mode", "Centre"}, {"centre", centre}, {"setupDone", "1"}}, false,
       "Centre centre=- me=- lockOn=false locked=false setup=false"},
  };
  // clang-format on
  for (const Case& c : cases) {
    exec("DELETE FROM Setting");
    for (const auto& [key, value] : c.settings) set(key.c_str(), value);
    app->unlocked = c.unlocked;
    json_form::Value s = status_json();
    EXPECT_EQ(summary(s), c.shown) << json_form::to_text(c.settings);
    EXPECT_TRUE(s["examInProgress"].is_null());
  }
}

TEST_F(StatusTest, ACustomEndpointShowsExactlyAsStored) {
  for (const std::string endpoint : {" http://127.0.0.1:9/graphql ", "", "not a url"}) {
    set(db::setting::kApiEndpoint, endpoint);
    EXPECT_EQ(status().apiEndpoint, endpoint);
  }
}

TEST_F(StatusTest, PersonalModeShowsTheRunningDesktopExamTheSameEachTime) {
  store_pack({.subject = "Physics", .questions = testing::questions_of(testing::numbered("p", 3))});
  db::Session running = session_row("s1", testing::config_text("jamb", {"Physics"}), {"p1", "p2", "p3"});
  running.timeUsedSec = 120;
  insert(running);
  set(db::setting::kMode, "personal");

  account::AppStatus first = status();
  ASSERT_TRUE(first.examInProgress);
  EXPECT_EQ(first.examInProgress->id, "s1");
  EXPECT_EQ(first.examInProgress->remainingSec, 3480);
  account::AppStatus second = status();
  EXPECT_EQ(second.examInProgress, first.examInProgress);
  EXPECT_EQ(second.examInProgress, run(exam::current_session(app, exam::kDesktopSurface, std::nullopt)));

  // In centre mode the desktop exam is not shown.
  set(db::setting::kMode, "centre");
  EXPECT_FALSE(status().examInProgress);
}

// What a centre stop or a sign-out would end with no result: every learner
// exam stored as running, also one whose learner is no longer signed in or
// who no longer holds the seat; and the seats whose owner now sits one.
TEST_F(StatusTest, CentreModeCountsTheLearnerExamsInProgress) {
  // Seat s1 is Ada's (era 0, the username compared folded), s2 passed to
  // Bola (era 1), s3 is Chidi's.
  exec("INSERT INTO Seat (id, number, username, updatedAt, ownerEra) VALUES "
       "('s1', 1, 'ada', 'x', 0), ('s2', 2, 'bola', 'x', 1), ('s3', 3, 'chidi', 'x', 0)");
  auto learner = [&](std::string id, std::optional<std::string> seat, std::string username, std::int64_t era,
                     std::string status = "in_progress") {
    db::Session s = session_row(std::move(id), testing::config_text("jamb", {"Physics"}, false, "learn"), {"p1"});
    s.surface = "learn";
    s.seatId = std::move(seat);
    s.username = std::move(username);
    s.ownerEra = era;
    s.status = std::move(status);
    if (s.status != "in_progress") s.submittedAt = "2026-03-01T10:00:00.000Z";
    insert(std::move(s));
  };
  set(db::setting::kMode, "centre");
  // None yet: a centre shows zero and no seat.
  EXPECT_EQ(status_json()["learnerExams"], json_form::parse(R"({"running":0,"seatIds":[]})"));

  learner("a1", "s1", "ADA", 0);                 // Ada's, her name in other letters
  learner("a2", "s1", "ada", 0);                 // a second of hers: the seat named once
  learner("b0", "s2", "old.owner", 0);           // the former owner of s2: counted, s2 not named
  learner("c1", "s3", "chidi", 0, "submitted");  // finished: not running
  learner("x1", std::nullopt, "guest", 0);       // no seat: counted
  learner("z1", "gone", "zara", 0);              // a seat no longer stored: counted
  insert(session_row("d1", testing::config_text("jamb", {"Physics"}), {"p1"}));  // the desktop's own
  EXPECT_EQ(status_json()["learnerExams"], json_form::parse(R"({"running":5,"seatIds":["s1"]})"));

  // Bola starts one; Ada's are submitted: s2 named, s1 no longer.
  learner("b1", "s2", "bola", 1);
  exec("UPDATE Session SET status = 'submitted', submittedAt = 'y' WHERE id IN ('a1', 'a2')");
  EXPECT_EQ(status_json()["learnerExams"], json_form::parse(R"({"running":4,"seatIds":["s2"]})"));

  // Outside centre mode nothing is counted.
  for (const char* mode : {"personal", "none"}) {
    set(db::setting::kMode, mode);
    EXPECT_TRUE(status_json()["learnerExams"].is_null()) << mode;
  }
}

// One damaged row must not keep the window from starting or signing out:
// the rest of the snapshot stands, the exam shows as none, with a warning.
TEST_F(StatusTest, AnUnreadableRunningExamShowsAsNoneWithAWarningNamingIt) {
  store_pack({.subject = "Physics", .questions = testing::questions_of(testing::numbered("p", 3))});
  insert(session_row("s-damaged", "{x", {"p1", "p2", "p3"}));
  set(db::setting::kMode, "personal");
  set(db::setting::kLockOn, "1");
  set(db::setting::kAdminPinHash, "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA");

  log::Capture logs;
  account::AppStatus s = status();
  EXPECT_EQ(s.mode, "personal");
  EXPECT_TRUE(s.setupDone);
  EXPECT_TRUE(s.locked);
  EXPECT_FALSE(s.examInProgress);
  EXPECT_TRUE(app->timer_snapshot().empty()) << "no timer for an exam that cannot run";
  std::vector<std::string> warnings;
  for (const auto& line : logs.lines())
    if (line.starts_with("WARN ")) warnings.push_back(line);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(
      "WARN vellix_core::app: the running exam s-damaged cannot be read; shown as none: "))
      << warnings[0];
}

}  // namespace
}  // namespace vellix
