#include "exam/timekeeper.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>

#include "db/packs.hpp"
#include "exam/session.hpp"
#include "support/manual_clock.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_store.hpp"

namespace vellix::exam {
namespace {

using namespace std::chrono_literals;
using testing::numbered;

// A job of the test's that holds the store's writer thread until open() (or
// 20 s), so that the writes queued behind it wait, and can be counted with
// queued_writes(). The writer is a thread of its own, not an async worker:
// holding it stalls no other task.
class WriterGate {
 public:
  WriterGate(const std::shared_ptr<App>& app, Runtime& rt) {
    auto opened = open_.get_future().share();
    auto running = std::make_shared<std::promise<void>>();
    running_ = running->get_future();
    auto job = app->db.write([opened, running](db::Connection&) {
      running->set_value();
      opened.wait_for(20s);
    });
    asio::co_spawn(rt.executor(), std::move(job), asio::detached);
  }
  ~WriterGate() { open(); }
  WriterGate(const WriterGate&) = delete;
  WriterGate& operator=(const WriterGate&) = delete;

  // Waits (at most 20 s) until the writer is held.
  bool wait_running() { return running_.wait_for(20s) == std::future_status::ready; }
  void open() {
    if (!opened_) open_.set_value();
    opened_ = true;
  }

 private:
  std::promise<void> open_;
  std::future<void> running_;
  bool opened_ = false;
};

class TimekeeperTest : public testing::SessionStoreFixture {
 protected:
  void SetUp() override {
    // The App of this test reads a wall clock the test sets (learner idle
    // times); sessions are timed by the fixture's monotonic clock.
    app->db.shutdown();  // ended before the same file opens again
    app.reset();
    app = testing::make_test_app(dir, rt,
                                 {.port = kPort, .data_key = data_key, .clock = wall, .monotonic = mono});
    store_pack({.subject = "Physics", .questions = testing::questions_of(numbered("p", 4))});
  }

  void running(const std::string& id, std::string status = "in_progress", std::int64_t durationSec = 1800) {
    db::Session s = session_row(id, testing::config_text("jamb", {"Physics"}), numbered("p", 4));
    s.durationSec = durationSec;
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

// An answer stored while a tick is under way (here while its auto-submission
// of another session waits for the writer) wrote a later time than the tick
// read at its start; the tick's batch writes what the timer measures as the
// batch is written, so the stored time never goes back.
TEST_F(TimekeeperTest, ATickNeverWritesBackTheTimeAnAnswerStoredDuringIt) {
  running("due");
  running("s1");
  app->timer_start("due", 0);
  mono->advance(1800.0);  // "due" has used its allowance
  app->timer_start("s1", 100.0);

  WriterGate gate(app, rt);
  ASSERT_TRUE(gate.wait_running());
  auto tick = asio::co_spawn(rt.executor(), timekeeper_tick(app), asio::use_future);
  // The finish of "due" waits for the writer: the tick has read its timers.
  ASSERT_TRUE(testing::eventually([&] { return app->db.queued_writes() == 1; }));
  mono->advance(30.0);
  auto answer = asio::co_spawn(rt.executor(), record_answer(app, "s1", "p1", 2, std::nullopt, std::nullopt),
                               asio::use_future);
  // The answer's save, with 130 s used, waits behind it.
  ASSERT_TRUE(testing::eventually([&] { return app->db.queued_writes() == 2; }));
  mono->advance(5.0);
  gate.open();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  answer.get();
  ASSERT_EQ(tick.wait_for(20s), std::future_status::ready);
  tick.get();

  EXPECT_EQ(row("due").status, "auto_submitted");
  EXPECT_NEAR(row("s1").timeUsedSec, 135.0, 1e-6) << "the timer as the batch was written";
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

// The schedule follows App's monotonic clock, so a test can stall it: a tick
// held while ten intervals and more pass is followed by exactly one tick, at
// the next grid point, not by a burst of the ticks it missed.
TEST_F(TimekeeperTest, ATickHeldForTenIntervalsIsFollowedByExactlyOneTick) {
  constexpr double kInterval = 3600;  // seconds; no wait of that length ends during the test
  running("s1", "in_progress", 100 * 3600);
  app->timer_start("s1", 0);
  WriterGate first(app, rt);
  ASSERT_TRUE(first.wait_running());
  auto keeper = Timekeeper::start(rt.executor(), app, std::chrono::hours(1));
  // The first tick's write of the time used waits for the writer.
  ASSERT_TRUE(testing::eventually([&] { return app->db.queued_writes() == 1; }));
  // Ten intervals pass, and all but a quarter of a second of the eleventh.
  mono->advance(11 * kInterval - 0.25);
  WriterGate second(app, rt);  // behind the first tick's write: it holds the next tick
  ASSERT_TRUE(testing::eventually([&] { return app->db.queued_writes() == 2; }));
  first.open();

  // The eleventh grid point is a quarter of a second away: one tick comes,
  // and is held while the clock reaches that point.
  ASSERT_TRUE(second.wait_running());
  ASSERT_TRUE(testing::eventually([&] { return app->db.queued_writes() == 1; }, 10s))
      << "no tick followed the held one";
  EXPECT_EQ(keeper.ticks(), 1u);
  mono->advance(0.25);
  second.open();
  ASSERT_TRUE(testing::eventually([&] { return keeper.ticks() >= 2; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(keeper.ticks(), 2u) << "the missed ticks were caught up";
  run(keeper.stop());
}

}  // namespace
}  // namespace vellix::exam
