#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/oneshot.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix {
namespace {

awaitable<void> pause_briefly() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(200));
  co_await t.async_wait(asio::use_awaitable);
}

TEST(AsyncMutexTest, OnePermitAcrossSuspensionsAndTryLock) {
  Runtime rt(4, 2);
  AsyncMutex mu;
  int inside = 0;  // guarded by mu
  std::atomic<int> overlaps{0}, done{0};
  for (int i = 0; i < 50; ++i) {
    rt.spawn([&]() -> awaitable<void> {
      auto g = co_await mu.lock();
      if (++inside != 1) ++overlaps;
      co_await pause_briefly();
      --inside;
      ++done;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return done == 50; }));
  EXPECT_EQ(overlaps.load(), 0);

  auto held = mu.try_lock();
  ASSERT_TRUE(held.owns());
  EXPECT_FALSE(mu.try_lock().owns());
  held.release();
  EXPECT_TRUE(mu.try_lock().owns());
}

// A runtime torn down while tasks wait for the mutex: a wake-up that never
// runs takes its permit with it and lets it go, to the next waiter and at
// last back to free, whether the permit was handed over before the teardown
// (the runtime was stopped), during it (the holder was a task of that
// runtime) or after it.
TEST(AsyncMutexTest, AWakeUpThatNeverRunsLetsThePermitGo) {
  enum class LetGo { on_a_stopped_runtime, with_the_holder, after_the_teardown };
  for (LetGo when : {LetGo::on_a_stopped_runtime, LetGo::with_the_holder, LetGo::after_the_teardown}) {
    SCOPED_TRACE(static_cast<int>(when));
    AsyncMutex mu;
    AsyncMutex::Guard held;
    std::atomic<int> acquired{0};
    {
      asio::io_context io;
      if (when == LetGo::with_the_holder) {
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
              auto g = co_await mu.lock();
              asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
              co_await t.async_wait(asio::use_awaitable);
            },
            asio::detached);
      } else {
        held = mu.try_lock();
        ASSERT_TRUE(held.owns());
      }
      for (int i = 0; i < 2; ++i) {
        asio::co_spawn(
            io,
            [&]() -> awaitable<void> {
              auto g = co_await mu.lock();
              ++acquired;
            },
            asio::detached);
      }
      io.poll();  // both waiters queued
      EXPECT_FALSE(mu.try_lock().owns());
      if (when == LetGo::on_a_stopped_runtime) {
        io.stop();
        held.release();  // the first waiter's wake-up is queued, never to run
      }
    }
    held.release();
    EXPECT_EQ(acquired.load(), 0);
    EXPECT_TRUE(mu.try_lock().owns()) << "the permit was lost with a wake-up";
  }
}

TEST(OneShotTest, ValueErrorAndDroppedSender) {
  Runtime rt(2, 2);
  {
    auto [tx, rx] = oneshot<int>("dropped");
    tx.send(7);  // before anyone waits
    EXPECT_EQ(rt.block_on(rx.wait()), 7);
  }
  {
    auto [tx, rx] = oneshot<std::string>("dropped");
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      tx.fail(std::make_exception_ptr(Error("busy")));
    });
    try {
      rt.block_on(rx.wait());
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), "busy");
    }
    t.join();
  }
  {
    auto [tx, rx] = oneshot<void>("writer dropped reply");
    { auto gone = std::move(tx); }
    try {
      rt.block_on(rx.wait());
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), "writer dropped reply");
    }
  }
}

TEST(OneShotTest, RepliesToAContextThatIsGoneAreDroppedSafely) {
  // Sent after the context went away, and sent before it went away but not
  // yet delivered: neither resumes the waiter, touches the context or leaks.
  for (bool sent_before : {false, true}) {
    SCOPED_TRACE(sent_before ? "sent before" : "sent after");
    auto channel = oneshot<std::string>("dropped");
    bool resumed = false;
    {
      asio::io_context ctx;
      asio::co_spawn(
          ctx,
          [rx = std::move(channel.second), &resumed]() mutable -> awaitable<void> {
            co_await rx.wait();
            resumed = true;
          },
          asio::detached);
      ctx.poll();  // the waiter is suspended
      if (sent_before) channel.first.send(std::string(100, 'x'));
    }
    if (!sent_before) channel.first.send(std::string(100, 'y'));
    EXPECT_FALSE(resumed);
  }
}

TEST(OneShotTest, ReplyingWhileTheContextIsDestroyedIsSafe) {
  // A thread keeps replying while the context that waits is torn down.
  constexpr int kWaiters = 2000;
  std::vector<OneShotSender<int>> senders;
  std::atomic<int> resumed{0};
  std::optional<asio::io_context> ctx(std::in_place);
  for (int i = 0; i < kWaiters; ++i) {
    auto channel = oneshot<int>("dropped");
    senders.push_back(std::move(channel.first));
    asio::co_spawn(
        *ctx,
        [rx = std::move(channel.second), &resumed]() mutable -> awaitable<void> {
          co_await rx.wait();
          ++resumed;
        },
        asio::detached);
  }
  ctx->poll();
  auto guard = asio::make_work_guard(*ctx);
  std::thread runner([&] { ctx->run(); });
  std::thread replier([&] {
    for (auto& tx : senders) tx.send(1);
  });
  ASSERT_TRUE(testing::eventually([&] { return resumed.load() > 0; }));
  ctx->stop();
  runner.join();
  guard.reset();
  ctx.reset();
  replier.join();
  EXPECT_LE(resumed.load(), kWaiters);
}

TEST(RunBlockingTest, ResultsErrorsAndATaskThatNeverRuns) {
  Runtime rt(2, 2);
  auto pool = rt.blocking_executor();
  auto six = [pool]() -> awaitable<int> { co_return co_await run_blocking(pool, [] { return 6; }); };
  EXPECT_EQ(rt.block_on(six), 6);
  auto boom = [pool]() -> awaitable<void> {
    co_await run_blocking(pool, [] { throw std::runtime_error("query failed"); });
  };
  EXPECT_THROW(rt.block_on(boom), std::runtime_error);

  // A task still queued when its pool shuts down is dropped unrun: the waiter
  // gets the join error instead of hanging.
  // Driven on a local io_context so that each step is deterministic.
  std::optional<asio::thread_pool> doomed(std::in_place, 1);
  doomed->stop();
  asio::io_context local;
  std::string text;
  asio::co_spawn(
      local,
      [ex = doomed->get_executor(), &text]() -> awaitable<void> {
        try {
          co_await run_blocking(
              ex, [] { return 1; }, "read task join error: ");
        } catch (const Error& e) {
          text = e.display();
        }
      },
      asio::detached);
  local.poll();  // runs until the task waits on the pool
  EXPECT_TRUE(text.empty());
  doomed->join();
  doomed.reset();
  local.run();
  EXPECT_EQ(text, "read task join error: blocking task was cancelled");
}

}  // namespace
}  // namespace vellix
