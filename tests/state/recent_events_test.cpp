#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "state/limits.hpp"

namespace vellix {
namespace {

using namespace std::chrono_literals;
using Clock = RecentEvents::Clock;

// A place counts only when kept; one dropped, even after being moved on,
// is given back once, and a moment shared by two places frees just one.
TEST(RecentEventsTest, APlaceCountsOnlyWhenKeptAndIsGivenBackOnce) {
  RecentEvents events(2, 1min);
  const Clock::time_point t0{1h};

  { std::optional<RecentEvents::Place> dropped = events.take("seat-1", t0); }
  EXPECT_EQ(events.count("seat-1", t0), 0u);
  EXPECT_EQ(events.keys(), 0u);

  std::optional<RecentEvents::Place> a = events.take("seat-1", t0);
  std::optional<RecentEvents::Place> b = events.take("seat-1", t0);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(events.take("seat-1", t0)) << "the limit counts places taken but not yet kept";
  EXPECT_TRUE(events.take("seat-2", t0)) << "another key has its own places";

  a->keep();
  {
    RecentEvents::Place moved = std::move(*b);
    b.reset();  // the moved-from place gives nothing back
    EXPECT_EQ(events.count("seat-1", t0), 2u);
  }
  EXPECT_EQ(events.count("seat-1", t0), 1u);

  // The kept one runs out with its window.
  EXPECT_TRUE(events.take("seat-1", t0 + 30s));
  EXPECT_EQ(events.count("seat-1", t0 + 1min), 0u);
}

}  // namespace
}  // namespace vellix
