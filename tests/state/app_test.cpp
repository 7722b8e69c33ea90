/*
 * Tests of the shared App state, built over a temporary store with two clocks the tests move by
 * hand: a monotonic one for timers and check-in spacing, and a wall clock for learner times. The
 * fixture hands both clocks to the app through shared pointers and keeps plain references, so
 * assigning to `t` is seen by the app at once. The tests cover check-in spacing, exam timers, the
 * learner table and its bounded records of ended sign-ins and given-away seats, the cloud cancel,
 * cached open packs and how a cloud client is put together.
 */
#include "state/app.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "support/manual_clock.hpp"
#include "support/runtime_fixture.hpp"
#include "support/test_app.hpp"

namespace vellix {
namespace {

using namespace std::chrono_literals;

// Time stands still: `now()` returns `t` unchanged until a test adds to it, and it starts well
// after the clock's epoch.
class ManualMonotonic final : public MonotonicClock {
 public:
  time_point t{std::chrono::hours(1000)};
  time_point now() const override { return t; }
};

class AppTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Runtime rt{2, 4};
  // The app shares this object, and `mono` below is a reference to it, so moving `mono.t` moves
  // the app's clock.
  std::shared_ptr<ManualMonotonic> mono_ptr = std::make_shared<ManualMonotonic>();
  ManualMonotonic& mono = *mono_ptr;
  std::shared_ptr<testing::ManualClock> wall_ptr = std::make_shared<testing::ManualClock>(
      SysTime(std::chrono::seconds(1'772'357'405)));  // 2026-03-01T09:30:05Z
  testing::ManualClock& wall = *wall_ptr;
  // Members are set up in declaration order, so both clock pointers already exist when `make_app`
  // passes them on; declaring `app` above them would hand it empty pointers.
  std::shared_ptr<App> app = make_app();

  std::shared_ptr<App> make_app() {
    return testing::make_test_app(dir, rt, {.clock = wall_ptr, .monotonic = mono_ptr});
  }

  // The same `seen` goes into both time fields, so a new entry starts with `since` equal to
  // `lastSeen`.
  LearnerSession learner(std::string seat, SysTime seen) {
    return LearnerSession{std::move(seat), "ada", "Ada Obi", "Phone at 192.168.1.20", seen, seen};
  }
};

TEST_F(AppTest, StartsEmptyLockedAndOffline) {
  EXPECT_FALSE(app->unlocked);
  EXPECT_FALSE(app->online);
  EXPECT_FALSE(app->is_signed_in());
  EXPECT_FALSE(app->lan().has_value());
  EXPECT_TRUE(app->timer_snapshot().empty());
  EXPECT_EQ(app->learner_count(), 0u);
  EXPECT_EQ(app->data_key[0], 2);
  EXPECT_TRUE(app->check_in_lock.try_lock().owns());
}

// With a 120 s spacing the bound is inclusive: 119.999 s after the last accepted attempt is
// refused, and exactly 120 s is accepted.
TEST_F(AppTest, AutoCheckInAttemptsAreSpacedInWholeSeconds) {
  EXPECT_TRUE(app->begin_auto_check_in_attempt(120s));  // nothing recorded at start
  EXPECT_FALSE(app->begin_auto_check_in_attempt(120s));
  mono.t += 119'999ms;
  EXPECT_FALSE(app->begin_auto_check_in_attempt(120s));  // a refusal records nothing
  mono.t += 1ms;
  EXPECT_TRUE(app->begin_auto_check_in_attempt(120s));
  mono.t += 60s;
  EXPECT_FALSE(app->begin_auto_check_in_attempt(120s));  // counted from the latest attempt
}

// `timer_start` seeds an elapsed value that monotonic time then adds to: 10.0 plus 2.5 s gives
// 12.5. A second start on a running id keeps the original seed.
TEST_F(AppTest, TimersCountMonotonicTimeFromTheirFirstStart) {
  app->timer_start("s1", 10.0);
  mono.t += 2500ms;
  EXPECT_DOUBLE_EQ(app->timer_elapsed("s1", -1), 12.5);

  app->timer_start("s1", 99.0);  // already timed: unchanged
  mono.t += 1ns;
  EXPECT_DOUBLE_EQ(app->timer_elapsed("s1", -1), 12.500000001);

  // An id with no timer returns the fallback exactly as passed, with no arithmetic on it.
  EXPECT_EQ(app->timer_elapsed("nope", 7.25), 7.25);  // exactly the fallback

  app->timer_start("s2", 0.0);
  mono.t += 1s;
  auto snap = app->timer_snapshot();
  // The snapshot's order is not part of the contract, so it is sorted before checking.
  std::sort(snap.begin(), snap.end());
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].first, "s1");
  EXPECT_DOUBLE_EQ(snap[0].second, 13.500000001);
  EXPECT_EQ(snap[1].first, "s2");
  EXPECT_DOUBLE_EQ(snap[1].second, 1.0);

  // Stopping returns the final elapsed value and removes the timer, so a second stop returns
  // nothing and only s2 is left.
  EXPECT_DOUBLE_EQ(app->timer_stop("s1").value(), 13.500000001);
  EXPECT_EQ(app->timer_stop("s1"), std::nullopt);
  EXPECT_EQ(app->timer_snapshot().size(), 1u);
}

// Touching a token moves `lastSeen` to the wall clock and keeps `since`. Seat lookup is
// case-sensitive. Putting a token again replaces its entry, and the drop calls report how many
// entries they removed.
TEST_F(AppTest, LearnerTable) {
  const SysTime t0 = wall.t;
  app->put_learner("tok-a", learner("seat-1", t0));

  EXPECT_EQ(app->touch_learner("unknown"), std::nullopt);
  EXPECT_EQ(app->learner_count(), 1u);

  wall.t = t0 + 30s;
  auto touched = app->touch_learner("tok-a");
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->lastSeen, t0 + 30s);
  EXPECT_EQ(touched->since, t0);
  auto found = app->learner_by_seat("seat-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "tok-a");
  EXPECT_EQ(found->second, *touched);
  EXPECT_EQ(app->learner_by_seat("SEAT-1"), std::nullopt);  // exact comparison

  // The same token replaces its entry.
  app->put_learner("tok-a", learner("seat-2", t0));
  EXPECT_EQ(app->learner_count(), 1u);
  EXPECT_EQ(app->learner_by_seat("seat-1"), std::nullopt);

  EXPECT_EQ(app->drop_seat_learners("seat-9"), 0u);
  app->put_learner("tok-b", learner("seat-2", t0));
  app->put_learner("tok-c", learner("seat-3", t0));
  EXPECT_EQ(app->drop_seat_learners("seat-2"), 2u);
  EXPECT_EQ(app->learner_count(), 1u);
  // Dropping a token that is already gone does nothing and does not fail.
  app->drop_learner_token("tok-c");
  app->drop_learner_token("tok-c");
  EXPECT_EQ(app->learner_count(), 0u);
}

// The cutoff is inclusive: an entry last seen exactly at now−600 s goes, and one seen at now−599 s
// stays.
TEST_F(AppTest, IdleLearnersGoAtOrBeforeTheCutoff) {
  const SysTime now = wall.t;
  app->put_learner("old", learner("s1", now - 600s));
  app->put_learner("recent", learner("s2", now - 599s));
  EXPECT_EQ(app->drop_learners_seen_by(now - 600s), 1u);
  EXPECT_EQ(app->learner_count(), 1u);
  EXPECT_TRUE(app->learner_by_seat("s2"));
}

// The reasons kept for ended sign-ins, and the usernames noted as given
// away, are bounded: past the bound the oldest goes first.
TEST_F(AppTest, KeptReasonsAndGivenAwayUsernamesAreBoundedOldestFirst) {
  // One entry past the bound forces exactly one eviction. Odd `i` is recorded as pin_reset and
  // even `i` as exam_ended, so tok-0 (the oldest) is gone and tok-1 keeps pin_reset.
  const std::size_t n = App::kEndedSignInsKept + 1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string seat = "seat-" + std::to_string(i);
    app->put_learner("tok-" + std::to_string(i), learner(seat, wall.t));
    wall.t += 1s;
    app->drop_seat_learners(seat, i % 2 ? App::SignInEnded::pin_reset : App::SignInEnded::exam_ended);
  }
  EXPECT_EQ(app->sign_in_ended("tok-0"), std::nullopt) << "the oldest reason goes first";
  EXPECT_EQ(app->sign_in_ended("tok-1"), App::SignInEnded::pin_reset);
  EXPECT_EQ(app->sign_in_ended("tok-" + std::to_string(n - 1)), App::SignInEnded::exam_ended);

  // Again one past the bound, so user0 is evicted. Usernames are compared case-folded, which is
  // why USER1 matches.
  for (std::size_t i = 0; i < App::kGivenAwayKept + 1; ++i) {
    app->note_seat_given_away("user" + std::to_string(i), "next" + std::to_string(i));
  }
  EXPECT_FALSE(app->seat_given_away("user0")) << "the oldest username goes first";
  EXPECT_TRUE(app->seat_given_away("USER1")) << "compared folded";
  app->note_seat_owner("User1");
  EXPECT_FALSE(app->seat_given_away("user1")) << "she holds a seat again";
  // Giving a seat to the same name in other letter case is treated as keeping it, and a name that
  // receives a seat is taken off the given-away list.
  app->note_seat_given_away("ada", "ADA");
  EXPECT_FALSE(app->seat_given_away("ada")) << "kept by the same student";
  app->note_seat_given_away("eve", "ada");
  app->note_seat_given_away("ada", "eve");
  EXPECT_TRUE(app->seat_given_away("ada"));
  EXPECT_FALSE(app->seat_given_away("eve")) << "the new owner is no longer given away";
  // `clear_learners` empties both bounded records as well as the table.
  app->clear_learners();
  EXPECT_FALSE(app->seat_given_away("ada"));
  EXPECT_EQ(app->sign_in_ended("tok-1"), std::nullopt);
}

// A client made while a reset's cancel is in force stays ended after the
// reset lowers it; one made before a raise ends with it; one made after
// calls as usual.
TEST_F(AppTest, CloudCallsEndWithAResetTheyOverlapped) {
  // `before` shares the cancel that is then raised, `during` is made while it is raised, and
  // `after` gets a fresh one once it is lowered.
  const cloud::CloudClient before = rt.block_on(cloud_client(app));
  app->raise_cloud_cancel();
  const cloud::CloudClient during = rt.block_on(cloud_client(app));
  app->lower_cloud_cancel();
  const cloud::CloudClient after = rt.block_on(cloud_client(app));
  EXPECT_TRUE(before.cancel.raised());
  EXPECT_TRUE(during.cancel.raised()) << "made while the cancel was raised";
  EXPECT_FALSE(after.cancel.raised());
}

TEST_F(AppTest, AForgottenPackStaysUsableForItsHolders) {
  // The app holds packs by shared pointer, so forgetting one only drops the app's handle; a caller
  // that already found it keeps a valid pack.
  auto pack = std::make_shared<const exam::OpenPack>();
  app->put_open_pack("jamb:Physics", pack);
  auto held = app->find_open_pack("jamb:Physics");
  EXPECT_EQ(held, pack);
  pack.reset();

  app->forget_open_pack("jamb:Physics");
  app->forget_open_pack("jamb:Physics");  // absent: nothing happens
  EXPECT_EQ(app->find_open_pack("jamb:Physics"), nullptr);
  EXPECT_EQ(held.use_count(), 1);  // the holder's handle is the last, and valid

  app->put_open_pack("a", std::make_shared<const exam::OpenPack>());
  app->clear_open_packs();
  EXPECT_EQ(app->find_open_pack("a"), nullptr);
}

TEST_F(AppTest, CloudClientTakesTheTokenAndEndpointOfTheMoment) {
  // With no token and no stored endpoint, the client gets the default endpoint plus a 60 s timeout
  // for ordinary calls and 240 s for long ones.
  auto client = rt.block_on(cloud_client(app));
  EXPECT_EQ(client.token, std::nullopt);
  EXPECT_EQ(client.endpoint, db::default_api_endpoint());
  EXPECT_EQ(client.http.timeout, std::chrono::seconds(60));
  EXPECT_EQ(client.http_long.timeout, std::chrono::seconds(240));

  app->set_cloud_token("tok-123");
  EXPECT_TRUE(app->is_signed_in());
  // Writes the Setting row straight into the store, without going through the app, to show that
  // `cloud_client` reads the endpoint afresh on each call.
  auto set_endpoint = [](std::string value) {
    return [value](SQLite::Database& c) {
      SQLite::Statement q(c, "INSERT OR REPLACE INTO Setting (key, value) VALUES ('apiEndpoint', ?1)");
      q.bind(1, value);
      q.exec();
    };
  };
  rt.block_on(app->db.write(set_endpoint("http://127.0.0.1:9/other")));
  client = rt.block_on(cloud_client(app));
  ASSERT_TRUE(client.token);
  EXPECT_EQ(client.token->expose(), "tok-123");
  EXPECT_EQ(client.endpoint, "http://127.0.0.1:9/other");

  rt.block_on(app->db.write(set_endpoint("")));  // an empty value is used as stored
  EXPECT_EQ(rt.block_on(cloud_client(app)).endpoint, "");

  app->set_cloud_token(std::nullopt);
  EXPECT_FALSE(app->is_signed_in());
}

}  // namespace
}  // namespace vellix
