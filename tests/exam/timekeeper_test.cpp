#include "exam/timekeeper.hpp"

#include <gtest/gtest.h>

#include "db/packs.hpp"
#include "support/manual_clock.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_store.hpp"

namespace vellix::exam {
namespace {

using namespace std::chrono_literals;
using testing::numbered;

class TimekeeperTest : public testing::SessionStoreFixture {
 protected:
  void SetUp() override {
    // The App of this test reads a wall clock the test sets (learner idle
    // times); sessions are timed by the fixture's monotonic clock.
    app.reset();
    app = testing::make_test_app(dir, rt,
                                 {.port = kPort, .data_key = data_key, .clock = wall, .monotonic = mono});
    store_pack({.subject = "Physics", .questions = testing::questions_of(numbered("p", 4))});
  }

  void running(const std::string& id, std::string status = "in_progress") {
    db::Session s = session_row(id, testing::config_text("jamb", {"Physics"}), numbered("p", 4));
    s.durationSec = 1800;
    s.status = std::move(status);
    insert(s);
  }

  LearnerSession learner(std::string seat, SysTime seen) {
    return LearnerSession{std::move(seat), "ada", "Ada Obi", "Phone at 192.168.1.20", seen, seen};
  }

  std::shared_ptr<testing::ManualClock> wall =
      std::make_shared<testing::ManualClock>(SysTime(std::chrono::seconds(1'772'357'405)));
};

TEST_F(TimekeeperTest, ATickWritesSubmitsAndStopsTimingAsEachSessionNeeds) {
  running("due");
  running("short");
  running("untimed");
  running("finished", "submitted");
  app->timer_start("due", 0);
  app->timer_start("finished", 0);
  app->timer_start("vanished", 0);
  mono->advance(1800.0);  // "due" reaches its allowance exactly
  app->timer_start("short", 1799.9);

  run(timekeeper_tick(app));

  EXPECT_EQ(row("due").status, "auto_submitted");
  EXPECT_EQ(row("short").status, "in_progress");
  EXPECT_NEAR(row("short").timeUsedSec, 1799.9, 1e-6);
  EXPECT_EQ(row("untimed").status, "in_progress");
  EXPECT_EQ(row("untimed").timeUsedSec, 0.0) << "a session without a timer is left alone";
  EXPECT_EQ(row("finished").status, "submitted");

  auto timed = app->timer_snapshot();
  ASSERT_EQ(timed.size(), 1u);
  EXPECT_EQ(timed[0].first, "short");

  auto log = usage();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "session_auto_submit");
}

TEST_F(TimekeeperTest, LearnersSeenSixHundredSecondsAgoOrEarlierAreDropped) {
  const SysTime now = wall->t;
  app->put_learner("t-600", learner("seat-1", now - 600s));
  app->put_learner("t-599", learner("seat-2", now - 599s));
  app->put_learner("t-old", learner("seat-3", now - 3600s));
  run(timekeeper_tick(app));
  EXPECT_FALSE(app->touch_learner("t-600"));
  EXPECT_FALSE(app->touch_learner("t-old"));
  EXPECT_TRUE(app->touch_learner("t-599"));
}

TEST_F(TimekeeperTest, AFailedReadEndsTheTickBeforeTheLearners) {
  running("s1");
  app->timer_start("s1", 0);
  app->put_learner("t-old", learner("seat-1", wall->t - 3600s));
  exec("ALTER TABLE Session RENAME TO SessionAway");
  run(timekeeper_tick(app));
  EXPECT_EQ(app->learner_count(), 1u) << "left for the next tick";
  EXPECT_EQ(app->timer_snapshot().size(), 1u);

  exec("ALTER TABLE SessionAway RENAME TO Session");
  run(timekeeper_tick(app));
  EXPECT_EQ(app->learner_count(), 0u);
}

TEST(TimekeeperGridTest, TheNextTickIsTheNextGridPointAfterNow) {
  using T = std::chrono::steady_clock::time_point;
  const T origin{1000s};
  struct Case {
    std::chrono::milliseconds now;  // after origin
    std::chrono::seconds next;      // after origin
  } cases[] = {
      {0ms, 5s},     {4999ms, 5s},    {5000ms, 10s},
      {5001ms, 10s}, {17'000ms, 20s},  // a stall past two grid points gives one tick, not a burst
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_tick_after(origin, origin + c.now, 5s), origin + c.next) << c.now.count();
  }
  EXPECT_EQ(next_tick_after(origin, origin - 1s, 5s), origin);
}

TEST_F(TimekeeperTest, TheTaskTicksAtOnceAndStopsWithoutWaitingForTheNextTick) {
  running("s1");
  app->timer_start("s1", 0);
  mono->advance(12.5);
  auto keeper = Timekeeper::start(rt.executor(), app, std::chrono::hours(1));
  ASSERT_TRUE(testing::eventually([&] { return keeper.ticks() >= 1; }));
  EXPECT_NEAR(row("s1").timeUsedSec, 12.5, 1e-6) << "the first tick comes at once";
  run(keeper.stop());  // an hour's wait is cut short
  run(keeper.stop());  // and a second stop is harmless
  EXPECT_EQ(keeper.ticks(), 1u);

  auto fast = Timekeeper::start(rt.executor(), app, 10ms);
  ASSERT_TRUE(testing::eventually([&] { return fast.ticks() >= 3; }));
  run(fast.stop());
  const auto after = fast.ticks();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fast.ticks(), after) << "no tick after stop";
}

}  // namespace
}  // namespace vellix::exam
