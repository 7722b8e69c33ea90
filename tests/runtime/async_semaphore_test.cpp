/*
 * Tests AsyncSemaphore: many tasks on a Runtime never hold more permits than it has, and every
 * permit comes back. It also checks that try_acquire and a moved permit each count once, and that
 * waiters are woken in the order they queued. Tearing down an io_context with waiters queued must
 * leave no waiter and no lost permit. A last test checks that usable_cores follows the process's
 * CPU affinity rather than the machine's core count.
 */
#include "runtime/async_semaphore.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix {
namespace {

using testing::pause_for;

TEST(AsyncSemaphoreTest, NoMoreHoldersThanPermitsAndAllPermitsComeBack) {
  Runtime rt(4, 2);
  AsyncSemaphore sem(3);
  std::atomic<int> inside{0}, most{0}, done{0};
  for (int i = 0; i < 60; ++i) {
    rt.spawn([&]() -> awaitable<void> {
      AsyncSemaphore::Permit p = co_await sem.acquire();
      int now = ++inside;
      // Raises most to the peak of inside. On failure compare_exchange_weak reloads seen, so the
      // loop retries until most already holds at least now or the store succeeds.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      co_await pause_for(std::chrono::microseconds(200));
      --inside;
      ++done;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return done == 60; }));
  // The test asks for a peak of exactly 3, not just at most 3: sixty tasks pausing 200 µs each
  // keep all three permits busy at once.
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_EQ(sem.waiting(), 0u);

  // try_acquire takes what is free and no more; a moved permit is held once.
  std::vector<AsyncSemaphore::Permit> held;
  for (int i = 0; i < 3; ++i) held.push_back(sem.try_acquire());
  for (auto& p : held) EXPECT_TRUE(p.owns());
  EXPECT_FALSE(sem.try_acquire().owns());
  AsyncSemaphore::Permit moved = std::move(held[0]);
  EXPECT_FALSE(held[0].owns());
  // Clearing destroys the two owning permits and the emptied one. Only two permits come back, so
  // the moved-from permit released nothing.
  held.clear();
  EXPECT_EQ(sem.available(), 2u);
  moved.release();
  EXPECT_EQ(sem.available(), 3u);
  // A capacity of zero is raised to one.
  EXPECT_EQ(AsyncSemaphore(0).capacity(), 1u);
}

TEST(AsyncSemaphoreTest, WaitersAreServedInOrder) {
  AsyncSemaphore sem(1);
  asio::io_context io;
  std::vector<int> order;
  AsyncSemaphore::Permit first = sem.try_acquire();
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> awaitable<void> {
          AsyncSemaphore::Permit p = co_await sem.acquire();
          order.push_back(i);
        },
        asio::detached);
  }
  // poll runs only ready handlers and never blocks. first holds the only permit, so all five
  // coroutines suspend in acquire in spawn order.
  io.poll();
  EXPECT_EQ(sem.waiting(), 5u);
  // The permit goes to waiter 0. Each coroutine frees its permit when it ends, handing it to the
  // next, so one poll drains all five in order.
  first.release();
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

// A runtime torn down while tasks wait: each destroyed wake-up hands its
// permit on, so nothing is left waiting and every permit is free again.
TEST(AsyncSemaphoreTest, TeardownWithWaitersQueued) {
  AsyncSemaphore sem(2);
  std::atomic<int> acquired{0}, finished{0};
  {
    asio::io_context io;
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            AsyncSemaphore::Permit p = co_await sem.acquire();
            ++acquired;
            co_await pause_for(std::chrono::hours(1));
            ++finished;
          },
          asio::detached);
    }
    io.poll();
    EXPECT_EQ(acquired.load(), 2);
    EXPECT_EQ(sem.waiting(), 4u);
  }
  EXPECT_EQ(finished.load(), 0);
  EXPECT_EQ(acquired.load(), 2);
  EXPECT_EQ(sem.waiting(), 0u);
  EXPECT_EQ(sem.available(), 2u);
}

// A process pinned to some cores (taskset) sizes its pools by those, not by
// the machine.
TEST(UsableCoresTest, FollowsTheAffinity) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&before)));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(usable_cores(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
}

}  // namespace
}  // namespace vellix
