// Sign-out and the local reset: what goes and what stays, the usage chain
// starting again, a signed-in learner refused, a statement that fails, a
// check-in still running when the reset starts, work inside the door that
// holds the reset back, and no secret left in the store's files.

#include "account/reset.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "account/account_fixture.hpp"
#include "commands/account_commands.hpp"
#include "crypto/pin_hash.hpp"
#include "db/packs.hpp"
#include "exam/open_pack.hpp"
#include "server/auth.hpp"
#include "support/runtime_fixture.hpp"
#include "sync/check_in.hpp"
#include "usage/usage_log.hpp"

namespace vellix {
namespace {

using namespace std::chrono_literals;
using testing::AccountFixture;

class ResetTest : public AccountFixture {
 protected:
  // A set-up centre, signed in, with a row in every table, a timed session,
  // a signed-in learner, the lock on and unlocked, a pack opened and a
  // picture on disk.
  void seed() {
    sign_in("centre");
    const std::pair<const char*, const char*> settings[] = {
        {db::setting::kCentre,
         R"({"id":"c1","name":"Hall","state":"Lagos","phone":"1","ownerUsername":"ada"})"},
        {db::setting::kSetupDone, "1"},
        {db::setting::kLastCheckInAt, "2026-03-01T09:00:00+00:00"},
        {db::setting::kLastOnlineAt, "2026-03-01T09:00:00+00:00"},
        {db::setting::kAdminPinHash, "$argon2id$v=19$m=19456,t=2,p=1$x$y"},
        {db::setting::kLockOn, "1"},
        {db::setting::kTheme, "dark"},
    };
    for (const auto& [key, value] : settings) set(key, value);
    exec("INSERT INTO Seat (id, number, username, updatedAt) VALUES ('seat-1', 1, 'bola', '2026-03-01')");
    store_pack({.subject = "Physics", .questions = testing::questions_of(testing::numbered("p", 3))});
    insert(session_row("s1", testing::config_text("jamb", {"Physics"}), {"p1", "p2", "p3"}));
    app->timer_start("s1", 30);
    run(usage::append_usage(app->db, "sign_in", std::nullopt, std::nullopt));
    run(usage::append_usage(app->db, "session_start", std::nullopt, std::nullopt));
    run(db::add_activity(app->db, "Connected to Vellix: 0 results sent, 0 seats checked."));
    exec(
        "INSERT INTO RemoteExam (id, at, json, updatedAt) VALUES ('web-1', '2026-02-01', '{}', "
        "'2026-02-01')");
    app->put_learner(kLearnerToken, LearnerSession{.seatId = "seat-1", .username = "bola"});
    app->unlocked = true;
    run(exam::open_pack(app, "jamb:Physics"));
    std::filesystem::create_directories(app->pictures_dir);
    std::ofstream(app->pictures_dir / "p1.png") << "png";
  }

  // What a learner request with the learner's token meets.
  unsigned learner_request_status() {
    server::Headers headers;
    headers.add("Authorization", std::string("Bearer ") + kLearnerToken);
    server::LearnerAuth auth = run(server::learner_from_request(app, headers));
    if (std::holds_alternative<server::LearnerContext>(auth)) return 200;
    return std::get<server::Response>(auth).status;
  }

  static constexpr char kLearnerToken[] = "learner-token";
};

TEST_F(ResetTest, SignOutClearsTheAccountAndKeepsWhatBelongsToTheComputer) {
  seed();
  set(db::setting::kApiEndpoint, cloud.endpoint());
  ASSERT_EQ(learner_request_status(), 200u);

  account::AppStatus after = run(commands::sign_out(app, blocking()));
  EXPECT_EQ(after.mode, "none");
  EXPECT_FALSE(after.me);
  EXPECT_FALSE(after.centre);
  EXPECT_FALSE(after.adminLockOn);
  EXPECT_FALSE(after.locked);
  EXPECT_FALSE(after.setupDone);
  EXPECT_EQ(after.apiEndpoint, cloud.endpoint());

  // The store: two settings, the packs and their questions.
  std::vector<std::string> keys = run(app->db.read([](db::Connection& c) {
    std::vector<std::string> out;
    auto q = c.prepare("SELECT key FROM Setting ORDER BY key");
    while (q->executeStep()) out.push_back(q->getColumn(0).getString());
    return out;
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"apiEndpoint", "theme"}));
  for (const char* table : {"Seat", "Session", "UsageLog", "Activity", "RemoteExam"})
    EXPECT_EQ(rows(table), 0) << table;
  EXPECT_EQ(rows("Pack"), 1);
  EXPECT_EQ(rows("Question"), 3);
  EXPECT_TRUE(std::filesystem::exists(app->pictures_dir / "p1.png"));

  // Memory: no timers, learners, token, unlock or opened packs.
  EXPECT_TRUE(app->timer_snapshot().empty());
  EXPECT_EQ(app->learner_count(), 0u);
  EXPECT_FALSE(app->is_signed_in());
  EXPECT_FALSE(app->unlocked);
  EXPECT_EQ(app->find_open_pack("jamb:Physics"), nullptr);

  // The learner's token is gone, even once this computer is a centre again.
  set(db::setting::kMode, "centre");
  set(db::setting::kSetupDone, "1");
  EXPECT_EQ(learner_request_status(), 401u);

  // The next account's usage starts a new chain.
  usage::UsageEntry first = run(usage::append_usage(app->db, "sign_in", std::nullopt, std::nullopt));
  EXPECT_EQ(first.seq, 1);
  EXPECT_EQ(first.prevHash, "");

  // Signing out again finds nothing to delete.
  EXPECT_EQ(outcome(commands::sign_out(app, blocking())), "ok");
}

TEST_F(ResetTest, AFailingStatementStopsTheClearThere) {
  seed();
  exec(
      "CREATE TRIGGER keep_sessions BEFORE DELETE ON Session BEGIN SELECT RAISE(ABORT, 'sessions stay'); "
      "END");

  EXPECT_EQ(outcome(commands::sign_out(app, blocking())), "sessions stay");
  // Done before the failing statement: timers, learners, RemoteExam, the
  // token and unlock in memory, the settings and seats.
  EXPECT_TRUE(app->timer_snapshot().empty());
  EXPECT_EQ(app->learner_count(), 0u);
  EXPECT_EQ(rows("RemoteExam"), 0);
  EXPECT_FALSE(app->is_signed_in());
  EXPECT_FALSE(app->unlocked);
  EXPECT_EQ(rows("Setting"), 2) << "apiEndpoint and theme";
  EXPECT_EQ(rows("Seat"), 0);
  // Not done: the failing statement and those after it, the open-pack cache.
  EXPECT_EQ(rows("Session"), 1);
  EXPECT_EQ(rows("UsageLog"), 2);
  EXPECT_EQ(rows("Activity"), 1);
  EXPECT_NE(app->find_open_pack("jamb:Physics"), nullptr);
  // A failed reset opens the door again all the same.
  EXPECT_FALSE(app->door.is_closed());
  EXPECT_TRUE(app->door.try_enter().owns());
}

TEST_F(ResetTest, WorkInsideTheDoorHoldsTheResetBackAndPastTheLimitNothingChanges) {
  app->db.shutdown();  // ended before the same file opens again
  app.reset();
  app = testing::make_test_app(
      dir, rt, {.port = kPort, .data_key = data_key, .monotonic = mono, .reset_wait_limit = 300ms});
  point_at_cloud(app);
  seed();
  Door::Pass inside = app->door.try_enter();
  ASSERT_TRUE(inside.owns());

  EXPECT_EQ(outcome(commands::sign_out(app, blocking())),
            "Work still running did not finish in time, so you were not signed out. Try again.");
  EXPECT_EQ(setting(db::setting::kMode), "centre");
  EXPECT_EQ(rows("Session"), 1);
  EXPECT_EQ(rows("RemoteExam"), 1);
  EXPECT_EQ(app->timer_snapshot().size(), 1u);
  EXPECT_EQ(app->learner_count(), 1u);
  EXPECT_TRUE(app->is_signed_in());
  EXPECT_TRUE(app->unlocked);
  EXPECT_FALSE(app->door.is_closed());
  EXPECT_EQ(learner_request_status(), 200u);

  // Within the limit, the reset waits for the work inside and then runs.
  std::future<account::AppStatus> out =
      asio::co_spawn(rt.executor(), commands::sign_out(app, blocking()), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return app->door.is_closed(); }));
  EXPECT_FALSE(app->door.try_enter().owns());
  EXPECT_EQ(out.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(rows("Session"), 1) << "nothing cleared while work is inside";
  inside.release();
  ASSERT_EQ(out.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(out.get().mode, "none");
  EXPECT_EQ(rows("Session"), 0);
  EXPECT_FALSE(app->door.is_closed());
}

TEST_F(ResetTest, SignOutLeavesNoSecretInTheStoreFiles) {
  sign_in("personal");
  set_me(records::Me{.id = "stu-ada",
                     .username = "ada",
                     .firstName = "Ada",
                     .lastName = "Obi",
                     .email = "ada.obi.secret@example.org"});
  set(db::setting::kAdminPinHash, crypto::hash_pin("4826"));
  set(db::setting::kLockOn, "1");
  const std::vector<std::string> secrets = {*setting(db::setting::kCloudToken), "ada.obi.secret@example.org",
                                            *setting(db::setting::kAdminPinHash)};

  // Which secrets the raw bytes of the store's two files hold.
  auto found = [&] {
    std::string bytes;
    for (const char* name : {"vellix.db", "vellix.db-wal"}) {
      std::ifstream in(dir.file(name), std::ios::binary);
      bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<std::string> out;
    for (const auto& secret : secrets)
      if (bytes.find(secret) != std::string::npos) out.push_back(secret);
    return out;
  };
  ASSERT_EQ(found(), secrets) << "the files hold every secret before the sign-out";

  run(commands::sign_out(app, blocking()));
  EXPECT_EQ(found(), std::vector<std::string>{}) << "while the program runs";
  app->db.shutdown();
  app.reset();
  EXPECT_EQ(found(), std::vector<std::string>{}) << "after it stops";
}

// A sign-out waits for no cloud: a check-in the cloud does not answer (it
// would hold its lock for up to 240 s) is ended, and writes nothing.
TEST_F(ResetTest, ACheckInRunningWhenSignOutStartsIsEndedAndWritesNothingAfterIt) {
  sign_in("personal");
  // The cloud holds the check-in's reply back until the test lets it go;
  // the reply would bring the account and a result written elsewhere.
  cloud.hold("desktopCheckIn");
  cloud.queue_other_results(fake::Json::parse(
      R"([{"id":"web-1","at":"2026-02-01T10:00:00Z","exam":"jamb","subjects":[],"total":0,"outOf":0,
           "minutes":1,"correct":0,"wrong":0,"unanswered":0,"theoryPending":0,"origin":"web"}])"));
  std::future<sync::CheckInSummary> check_in =
      asio::co_spawn(rt.executor(), sync::run_check_in(app), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopCheckIn").size() == 1; }));

  const auto began = std::chrono::steady_clock::now();
  std::future<account::AppStatus> signing_out =
      asio::co_spawn(rt.executor(), commands::sign_out(app, blocking()), asio::use_future);
  // Answered while the cloud still holds the check-in: it waited for no reply.
  ASSERT_EQ(signing_out.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::printf("sign_out answered %.2f s after it began, the check-in's reply still held\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  account::AppStatus after = signing_out.get();
  ASSERT_EQ(check_in.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  try {
    check_in.get();
    ADD_FAILURE() << "the check-in went through";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), kSignedOutMeanwhile);
  }
  cloud.release("desktopCheckIn");

  EXPECT_FALSE(after.me);
  EXPECT_EQ(setting(db::setting::kMe), std::nullopt);
  EXPECT_EQ(setting(db::setting::kLastCheckInAt), std::nullopt);
  EXPECT_EQ(rows("RemoteExam"), 0);
  EXPECT_EQ(rows("Activity"), 0);
  EXPECT_EQ(rows("Setting"), 1) << "apiEndpoint only";
}

}  // namespace
}  // namespace vellix
