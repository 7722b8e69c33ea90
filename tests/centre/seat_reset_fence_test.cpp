// The seat commands against a sign-out that answers while they wait: each
// command is held in its wait (the cloud call, by the fake cloud holding its
// reply; a PIN's hash, by the test holding every permit of the hashing pool)
// while sign_out runs to its end. A cloud call is ended by the sign-out
// itself, the cloud's reply still held; a hash is let go after it. Either
// way the command leaves nothing of itself in the store or in memory, and
// says so: with the signed-out text when nothing had gone to Vellix, and
// with the text that Vellix may have recorded it once the command's own
// request had gone (the cloud's reply held, or a give's PIN hashed after
// Vellix answered).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "centre_fixture.hpp"
#include "commands/account_commands.hpp"
#include "commands/centre_commands.hpp"
#include "commands/error_text.hpp"
#include "db/sessions.hpp"
#include "exam/session.hpp"
#include "records/result.hpp"
#include "runtime/hashing_pool.hpp"
#include "support/hashing_hold.hpp"
#include "support/runtime_fixture.hpp"
#include "support/task_outcome.hpp"

namespace vellix::centre {
namespace {

using namespace std::chrono_literals;

using SeatCommand = std::function<awaitable<void>(std::shared_ptr<App>)>;

constexpr std::string_view kAfterSending = cloud::kEndedBySignOutAfterSending;

struct FenceCase {
  const char* name;
  // The cloud operation held, or none: the hashing pool is held instead.
  std::optional<std::string> held_operation;
  SeatCommand command;
  // What the command answers.
  std::string_view said = kSignedOutMeanwhile;
};

void PrintTo(const FenceCase& c, std::ostream* out) { *out << c.name; }

awaitable<void> give_seat_two(std::shared_ptr<App> app) {
  std::vector<records::NewOwner> rows{{.seatId = "s2", .fullName = "Dan New", .username = "dan"}};
  co_await commands::assign_seats(std::move(app), std::move(rows));
}

// Ada's result on seat 1 is unsent, so the give checks in first.
awaitable<void> give_seat_one_after_its_check_in(std::shared_ptr<App> app) {
  db::Session done;
  done.id = "ada-done";
  done.surface = exam::kLearnSurface;
  done.seatId = "s1";
  done.username = "ada.k";
  done.displayName = "Ada King";
  done.configJson = testing::config_text("jamb", {"Physics"}, false, exam::kLearnSurface);
  done.questionIdsJson = R"(["p1"])";
  done.startedAt = "2026-03-01T09:00:00.000Z";
  done.durationSec = 1800;
  done.status = "submitted";
  done.submittedAt = "2026-03-01T09:20:00.000Z";
  done.resultJson = records::result_text(testing::two_subject_result());
  co_await db::insert_session(app->db, std::move(done));
  std::vector<records::NewOwner> rows{{.seatId = "s1", .fullName = "Dan New", .username = "dan"}};
  co_await commands::assign_seats(std::move(app), std::move(rows));
}

awaitable<void> reset_seat_one_pin(std::shared_ptr<App> app) {
  co_await commands::reset_pin(std::move(app), "s1", false);
}

// Online, so that the new website password is asked of the cloud.
awaitable<void> reset_seat_one_pin_and_password(std::shared_ptr<App> app) {
  app->online = true;
  co_await commands::reset_pin(std::move(app), "s1", true);
}

awaitable<void> respell_seat_one(std::shared_ptr<App> app) {
  co_await commands::request_spelling(std::move(app), "s1", "Ada Kingg", std::nullopt);
}

class SeatResetFenceTest : public testing::CentreFixture, public ::testing::WithParamInterface<FenceCase> {
 protected:
  void SetUp() override {
    seated_centre(testing::Json::array(
        {testing::fake_seat("s1", 1, "ada.k", "Ada King"), testing::fake_seat("s2", 2)}));
    run(db::set_setting(app->db, db::setting::kSetupDone, "1"));
  }

  // Whatever an assertion cut short: a held reply and the hashing permits
  // let go.
  void TearDown() override {
    if (GetParam().held_operation) cloud.release(*GetParam().held_operation);
    hashing.release();
  }

  std::set<std::string> setting_keys() {
    return run(app->db.read([](db::Connection& c) {
      std::set<std::string> keys;
      auto st = c.prepare("SELECT key FROM Setting");
      while (st->executeStep()) keys.insert(st->getColumn(0).getString());
      return keys;
    }));
  }

  testing::HashingHold hashing{rt};
};

TEST_P(SeatResetFenceTest, ACommandHeldWhileSignOutRunsWritesNothingAndSaysSo) {
  const FenceCase& c = GetParam();
  if (c.held_operation) {
    cloud.hold(*c.held_operation);
  } else {
    hashing.hold();
  }
  cloud.clear_requests();

  SeatCommand command = c.command;
  std::future<std::string> outcome = testing::outcome_in_background(rt, command(app));
  if (c.held_operation) {
    const std::string op = *c.held_operation;
    ASSERT_TRUE(testing::eventually([&] { return cloud.requests(op).size() == 1; }));
  } else {
    ASSERT_TRUE(testing::eventually([&] { return hashing.waiting() == 1; }));
  }

  // The clock starts before sign_out: a sign-out that waited for the cloud
  // (for the check-in lock, say) counts against it too.
  const auto signing_out = std::chrono::steady_clock::now();
  std::future<account::AppStatus> signed_out =
      boost::asio::co_spawn(rt.executor(), commands::sign_out(app, blocking()), boost::asio::use_future);
  if (c.held_operation) {
    // Ended by the sign-out: neither waits for the cloud's reply, which is
    // let go only afterwards. Well inside every cloud call's own time-out
    // (60 s and more), so a command that waited for the cloud fails here.
    ASSERT_EQ(signed_out.wait_until(signing_out + 10s), std::future_status::ready)
        << "sign_out waited for the cloud";
    ASSERT_EQ(outcome.wait_until(signing_out + 10s), std::future_status::ready)
        << "the command waited for the cloud";
    std::printf("%s answered %.2f s after sign_out began, the cloud's reply still held\n", c.name,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - signing_out).count());
    cloud.release(*c.held_operation);
  } else {
    ASSERT_EQ(signed_out.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::timeout)
        << "the command was not held through sign_out";
    hashing.release();
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  }
  signed_out.get();
  EXPECT_EQ(outcome.get(), c.said);

  for (const char* table : {"Seat", "Session", "UsageLog", "Activity", "RemoteExam"}) {
    EXPECT_EQ(rows(table), 0) << table;
  }
  EXPECT_EQ(setting_keys(), std::set<std::string>{"apiEndpoint"});
  EXPECT_EQ(app->learner_count(), 0u);
  EXPECT_TRUE(app->timer_snapshot().empty());
  EXPECT_FALSE(app->is_signed_in());
}

INSTANTIATE_TEST_SUITE_P(
    SeatCommands, SeatResetFenceTest,
    ::testing::Values(
        FenceCase{"AssignSeatsAtTheCloud", "desktopSeatsAssign", give_seat_two, kAfterSending},
        FenceCase{"AssignSeatsAtItsCheckIn", "desktopCheckIn", give_seat_one_after_its_check_in},
        FenceCase{"AssignSeatsAtAPinHash", std::nullopt, give_seat_two, kAfterSending},
        FenceCase{"ResetPinAtItsHash", std::nullopt, reset_seat_one_pin},
        FenceCase{"ResetPinAtItsWebsitePassword", "desktopSeatWebsitePassword",
                  reset_seat_one_pin_and_password, kAfterSending},
        FenceCase{"RequestSpellingAtTheCloud", "desktopSeatChangeRequest", respell_seat_one, kAfterSending}),
    [](const ::testing::TestParamInfo<FenceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vellix::centre
