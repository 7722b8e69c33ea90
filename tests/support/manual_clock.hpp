#pragma once
#include "base/time.hpp"

namespace vellix::testing {

// A wall clock that stands still until the test moves `t`. Not for moving
// while another thread reads it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start) : t(start) {}
  SysTime now() const override { return t; }
  SysTime t;
};

}  // namespace vellix::testing
