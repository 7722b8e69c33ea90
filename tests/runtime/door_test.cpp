/*
 * Tests Door, which admits holders of a Pass and lets a close wait until everyone inside has left.
 * After that, newcomers stay out until every Closed is released. The fixture runs close and enter
 * as coroutines on a two-thread Runtime and returns futures, so tests can wait with timeouts while
 * the door changes state on other threads. The cases are a close waiting for those inside, a close
 * withdrawn after its time limit, and overlapping closes that reopen only when the last is
 * released.
 */
#include "runtime/door.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "runtime/runtime.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix {
namespace {

using namespace std::chrono_literals;

class DoorTest : public ::testing::Test {
 protected:
  // The future yields a Closed. If the limit passes before everyone leaves, the Closed owns
  // nothing.
  std::future<Door::Closed> close(std::chrono::steady_clock::duration limit) {
    return asio::co_spawn(rt.executor(), door.close(limit), asio::use_future);
  }
  std::future<Door::Pass> enter() { return asio::co_spawn(rt.executor(), door.enter(), asio::use_future); }

  Runtime rt{2, 1};
  Door door;
};

TEST_F(DoorTest, ACloseWaitsForThoseInsideAndKeepsNewcomersOutUntilItOpens) {
  Door::Pass first = door.try_enter();
  Door::Pass second = door.try_enter();
  ASSERT_TRUE(first.owns() && second.owns());
  EXPECT_EQ(door.inside(), 2u);

  std::future<Door::Closed> closing = close(20s);
  // close runs on a runtime thread, so the test waits for the door to report closed before it
  // checks that newcomers are refused.
  ASSERT_TRUE(testing::eventually([&] { return door.is_closed(); }));
  // Refused at once, or held back, while the close waits.
  EXPECT_FALSE(door.try_enter().owns());
  std::future<Door::Pass> waiting = enter();

  first.release();
  // A 100 ms timeout shows the close still waits while second is inside.
  EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout) << "one is still inside";
  second.release();
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  Door::Closed closed = closing.get();
  EXPECT_TRUE(closed.owns());
  EXPECT_EQ(door.inside(), 0u);

  // Closed: still nobody new, until it opens.
  EXPECT_FALSE(door.try_enter().owns());
  // The enter queued during the close stays blocked after the close succeeds, until the Closed is
  // released.
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  closed.release();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  Door::Pass admitted = waiting.get();
  EXPECT_TRUE(admitted.owns());
  EXPECT_EQ(door.inside(), 1u);
  EXPECT_FALSE(door.is_closed());
}

TEST_F(DoorTest, ACloseThatWaitsTooLongIsWithdrawn) {
  Door::Pass stuck = door.try_enter();
  std::future<Door::Closed> closing = close(150ms);
  ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(closing.get().owns());
  EXPECT_FALSE(door.is_closed());
  // Withdrawing the close does not touch the pass still inside, which is still counted.
  EXPECT_EQ(door.inside(), 1u);
  // Open again: newcomers get in, and the one inside still leaves normally.
  EXPECT_TRUE(door.try_enter().owns());
  stuck.release();
  EXPECT_EQ(door.inside(), 0u);
}

TEST_F(DoorTest, OverlappingClosesOpenTheDoorWhenTheLastLetsGo) {
  std::future<Door::Closed> a = close(20s);
  std::future<Door::Closed> b = close(20s);
  ASSERT_EQ(a.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
  Door::Closed first = a.get();
  Door::Closed second = b.get();
  EXPECT_TRUE(first.owns() && second.owns());

  std::future<Door::Pass> waiting = enter();
  first.release();
  // Only one of two Closed values is released, so the door stays shut and the queued enter stays
  // blocked.
  EXPECT_TRUE(door.is_closed());
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  second.release();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(waiting.get().owns());
}

}  // namespace
}  // namespace vellix
