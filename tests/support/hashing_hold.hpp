#pragma once
// Every permit of a runtime's hashing pool held by a test, so that PIN
// hashes (a reset's, a give's, a learner's sign-in check) wait until the
// test lets them go: as a pool busy with a hall of sign-ins would.

#include <gtest/gtest.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <cstddef>
#include <vector>

#include "runtime/async_semaphore.hpp"
#include "runtime/hashing_pool.hpp"
#include "runtime/runtime.hpp"

namespace vellix::testing {

class HashingHold {
 public:
  explicit HashingHold(Runtime& rt)
      : permits_(hashing_pool(boost::asio::query(rt.executor(), boost::asio::execution::context)).permits()) {
  }
  ~HashingHold() { release(); }
  HashingHold(const HashingHold&) = delete;
  HashingHold& operator=(const HashingHold&) = delete;

  // Takes every permit; each must be free.
  void hold() {
    for (std::size_t i = 0; i < permits_.capacity(); ++i) held_.push_back(permits_.try_acquire());
    for (const auto& p : held_) ASSERT_TRUE(p.owns());
  }
  // Lets every permit go: the hashes waiting run.
  void release() { held_.clear(); }
  // Lets one permit go: from then on, one hash at a time.
  void release_one() {
    if (!held_.empty()) held_.pop_back();
  }
  // Hashes waiting for a permit.
  std::size_t waiting() const { return permits_.waiting(); }
  AsyncSemaphore& permits() { return permits_; }

 private:
  AsyncSemaphore& permits_;
  std::vector<AsyncSemaphore::Permit> held_;
};

}  // namespace vellix::testing
