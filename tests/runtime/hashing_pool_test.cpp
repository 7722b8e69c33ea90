#include "runtime/hashing_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "runtime/runtime.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix {
namespace {

// At most `capacity` hashes at once, all on the pool's own few threads (so
// the memory each thread keeps is bounded by their number); errors come
// back to the caller.
TEST(HashingPoolTest, AtMostCapacityAtOnceOnItsOwnThreads) {
  Runtime rt(4, 4);
  HashingPool& pool = hashing_pool(rt.executor().context());
  EXPECT_EQ(pool.capacity(), usable_cores());

  std::mutex mu;
  std::set<std::thread::id> threads;  // guarded by mu
  std::atomic<int> inside{0}, most{0}, done{0};
  const int jobs = static_cast<int>(pool.capacity()) * 4 + 3;
  for (int i = 0; i < jobs; ++i) {
    rt.spawn([&]() -> awaitable<void> {
      auto work = [&] {
        int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        {
          std::lock_guard g(mu);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        --inside;
      };
      co_await run_hashing(work);
      ++done;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return done == jobs; }));
  EXPECT_LE(most.load(), static_cast<int>(pool.capacity()));
  EXPECT_LE(threads.size(), pool.capacity());
  EXPECT_EQ(pool.permits().available(), pool.capacity());

  auto fails = []() -> awaitable<int> {
    co_return co_await run_hashing([]() -> int { throw Error("argon2 refused"); });
  };
  EXPECT_THROW(
      {
        try {
          rt.block_on(fails);
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "argon2 refused");
          throw;
        }
      },
      Error);
}

// Stopping the runtime with hashes running and more waiting for a permit:
// the running ones finish, the waiting ones never start, nothing hangs.
TEST(HashingPoolTest, StopWithWorkQueued) {
  std::atomic<int> started{0};
  std::size_t capacity = 0;
  {
    Runtime rt(2, 2);
    capacity = hashing_pool(rt.executor().context()).capacity();
    for (std::size_t i = 0; i < capacity * 3; ++i) {
      rt.spawn([&]() -> awaitable<void> {
        co_await run_hashing([&] {
          ++started;
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
        });
      });
    }
    ASSERT_TRUE(testing::eventually([&] { return started == static_cast<int>(capacity); }));
    rt.stop();
  }
  EXPECT_EQ(started.load(), static_cast<int>(capacity));
}

}  // namespace
}  // namespace vellix
