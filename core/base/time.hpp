#pragma once
// Wall-clock time and its two text forms.
//
//   store form:   UTC, exactly three fraction digits and "Z"
//                 ("2026-03-01T09:30:05.123Z"), so text order is time order.
//                 Stamped into store rows and usage entries.
//   general form: RFC 3339 with the offset "+00:00" and as many fraction
//                 digits as the value needs (none, 3, 6 or 9)
//                 ("2026-03-01T09:30:05+00:00", "...05.120+00:00").
//                 Used by the settings lastCheckInAt / lastOnlineAt and for
//                 times sent to the cloud.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vellix {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// The wall clock behind an interface so that tests can set the time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
};

// The real system clock.
Clock& system_clock();

// A clock held by whatever keeps it: store jobs and coroutines that may run
// after their caller stopped waiting keep their clock alive through this.
using ClockPtr = std::shared_ptr<const Clock>;

// The system clock as a shared handle (it lives as long as the process).
ClockPtr system_clock_ptr();

std::string format_store_time(SysTime t);
std::string format_rfc3339(SysTime t);

// Strict RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)"
// ('T'/'t', 'Z'/'z' accepted, a space is not), with a valid calendar date,
// hours 0-23, minutes 0-59, seconds 0-60 (a leap second reads as :59 plus a
// whole second) and offsets up to 23:59. Fraction digits past the ninth are
// dropped. Anything else is none.
std::optional<SysTime> parse_rfc3339(std::string_view text);

}  // namespace vellix
