/*
 * Checks that raising the open-file limit lifts the soft limit to the hard limit capped at
 * kMaxOpenFiles, leaves the hard limit alone, logs the new value and changes nothing when called
 * again. SavedLimit restores the process's original limits whichever way the test ends.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "base/log.hpp"
#include "base/open_files.hpp"

namespace vellix {
namespace {

// Puts the process's open-file limit back however the test ends.
struct SavedLimit {
  rlimit saved{};
  SavedLimit() { ::getrlimit(RLIMIT_NOFILE, &saved); }
  // Runs even when an ASSERT returns early, so later tests keep the starting limits.
  ~SavedLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(OpenFiles, RaisingLiftsTheSoftLimitToTheHardOneAtMost65536AndLogsIt) {
  SavedLimit keep;
  const rlim_t hard = keep.saved.rlim_max;
  // An unlimited hard limit means the cap alone decides.
  const std::uint64_t expected =
      hard == RLIM_INFINITY ? kMaxOpenFiles : std::min<std::uint64_t>(hard, kMaxOpenFiles);
  rlimit low = keep.saved;
  // Lowering the soft limit to 256, or to the hard limit if that is lower, leaves something to
  // raise.
  low.rlim_cur = std::min<rlim_t>(low.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ASSERT_EQ(open_file_limit(), low.rlim_cur);

  log::Capture capture;
  EXPECT_EQ(raise_open_file_limit(), expected);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, expected);
  EXPECT_EQ(now.rlim_max, hard) << "the hard limit is left alone";
  EXPECT_EQ(open_file_limit(), expected);
  EXPECT_TRUE(capture.contains("INFO vellix_core: open-file limit: " + std::to_string(expected)));

  // A second call changes nothing.
  EXPECT_EQ(raise_open_file_limit(), expected);
}

}  // namespace
}  // namespace vellix
