/*
 * Handles wall-clock time and its two text forms. `SystemClock` reads `std::chrono::system_clock`
 * at nanosecond precision. `split` breaks a `SysTime` into UTC calendar fields, which both
 * formatters share. `parse_rfc3339` does the reverse for strict RFC 3339 text, applying the offset
 * to reach UTC. `system_clock_ptr` wraps the static clock in a shared handle that owns nothing.
 */
#include "base/time.hpp"

#include <fmt/format.h>

namespace vellix {
namespace {

class SystemClock final : public Clock {
 public:
  SysTime now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

struct Parts {
  int year;
  unsigned month, day, hour, minute, second;
  std::int64_t nanos;
};

Parts split(SysTime t) {
  using namespace std::chrono;
  // `floor` rather than truncation keeps times before 1970 on their own day with a non-negative
  // rest; for example, 1969-12-31T23:00 gives day -1 and a rest of 23 h.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto rest = t - days;
  auto h = duration_cast<hours>(rest);
  rest -= h;
  auto m = duration_cast<minutes>(rest);
  rest -= m;
  auto s = duration_cast<seconds>(rest);
  rest -= s;
  return Parts{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(h.count()),
               unsigned(m.count()), unsigned(s.count()), rest.count()};
}

}  // namespace

Clock& system_clock() {
  static SystemClock c;
  return c;
}

ClockPtr system_clock_ptr() {
  // No owner: the static clock outlives every holder.
  return ClockPtr(std::shared_ptr<void>(), &system_clock());
}

std::string format_store_time(SysTime t) {
  auto p = split(t);
  // Sub-millisecond digits are cut, not rounded: 123456789 ns prints as ".123".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", p.year, p.month, p.day, p.hour, p.minute,
                     p.second, p.nanos / 1000000);
}

std::string format_rfc3339(SysTime t) {
  auto p = split(t);
  std::string frac;
  // The fraction uses the fewest of 3, 6 or 9 digits that keeps the value exact: 120000000 gives
  // ".120", 123456000 gives ".123456", and 0 gives none.
  if (p.nanos != 0) {
    if (p.nanos % 1000000 == 0) {
      frac = fmt::format(".{:03}", p.nanos / 1000000);
    } else if (p.nanos % 1000 == 0) {
      frac = fmt::format(".{:06}", p.nanos / 1000);
    } else {
      frac = fmt::format(".{:09}", p.nanos);
    }
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", p.year, p.month, p.day, p.hour, p.minute,
                     p.second, frac);
}

}  // namespace vellix

namespace vellix {
namespace {

// The bounds are checked before any byte is read, and only ASCII digits pass; at most four digits
// are read here, so `v` cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<SysTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // 20 is the shortest valid text, "YYYY-MM-DDTHH:MM:SSZ". The check guards the separator reads
  // such as `s[16]`, which `digits` does not bounds-check.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // `ok()` rejects dates such as February 30; a seconds value of 60 is let through for a leap
  // second.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;

  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (i - start < 9) nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    // Short fractions are scaled up to nanoseconds: ".5" reads 5, then multiplies by 10 eight
    // times to give 500000000.
    for (std::size_t k = i - start; k < 9; ++k) nanos *= 10;
  }
  // A zone designator must follow the seconds or fraction.
  if (i >= s.size()) return std::nullopt;

  int offset_min = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    // `digits` checks its own bounds, but `s[i + 3]` needs the explicit size test first.
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // For example, "+05:30" gives 330, and subtracting it turns 10:00+05:30 into 04:30 UTC.
    offset_min = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // A leap second is kept inside the minute it ends: :59 plus a full second
  // of fraction, as the usual time libraries do.
  if (sec == 60) {
    sec = 59;
    nanos += 1'000'000'000;
  }
  SysTime t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(nanos) - minutes(offset_min);
  return t;
}

}  // namespace vellix
