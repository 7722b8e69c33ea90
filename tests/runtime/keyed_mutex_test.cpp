#include "runtime/keyed_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix {
namespace {

using testing::pause_for;

TEST(KeyedAsyncMutexTest, OneHolderPerKeyKeysIndependentTableEmptiesWhenIdle) {
  Runtime rt(4, 2);
  KeyedAsyncMutex mu;
  std::mutex counts_mu;
  std::map<std::string, int> inside;  // guarded by counts_mu
  std::atomic<int> overlaps{0}, done{0};
  for (int i = 0; i < 120; ++i) {
    std::string key = "k" + std::to_string(i % 6);
    rt.spawn([&, key]() -> awaitable<void> {
      auto g = co_await mu.lock(key);
      {
        std::lock_guard l(counts_mu);
        if (++inside[key] != 1) ++overlaps;
      }
      co_await pause_for(std::chrono::microseconds(100));
      {
        std::lock_guard l(counts_mu);
        --inside[key];
      }
      ++done;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return done == 120; }));
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(mu.size(), 0u);

  // A held key does not hold up another one.
  auto a = mu.try_lock("a");
  ASSERT_TRUE(a.owns());
  EXPECT_EQ(a.key(), "a");
  EXPECT_FALSE(mu.try_lock("a").owns());
  EXPECT_TRUE(rt.block_on([&mu]() -> awaitable<bool> { co_return (co_await mu.lock("b")).owns(); }));
  EXPECT_EQ(mu.size(), 1u);
  KeyedAsyncMutex::Guard moved = std::move(a);
  EXPECT_FALSE(a.owns());
  moved.release();
  EXPECT_EQ(mu.size(), 0u);
}

// A runtime torn down while tasks wait for a key: the waiters are destroyed
// one after another, each handing the permit on, so nothing is left waiting
// (or leaked) and the table empties.
TEST(KeyedAsyncMutexTest, TeardownWithWaitersQueued) {
  KeyedAsyncMutex mu;
  std::atomic<int> acquired{0}, finished{0};
  {
    asio::io_context io;
    for (int i = 0; i < 4; ++i) {
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            auto g = co_await mu.lock("session");
            ++acquired;
            co_await pause_for(std::chrono::hours(1));
            ++finished;
          },
          asio::detached);
    }
    io.poll();
    EXPECT_EQ(acquired.load(), 1);
    EXPECT_EQ(mu.size(), 1u);
  }
  EXPECT_EQ(finished.load(), 0);
  EXPECT_EQ(acquired.load(), 1);
  EXPECT_EQ(mu.size(), 0u);
  EXPECT_TRUE(mu.try_lock("session").owns());
}

}  // namespace
}  // namespace vellix
