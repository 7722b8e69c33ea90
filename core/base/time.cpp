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

std::string format_store_time(SysTime t) {
  auto p = split(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", p.year, p.month, p.day, p.hour, p.minute,
                     p.second, p.nanos / 1000000);
}

std::string format_rfc3339(SysTime t) {
  auto p = split(t);
  std::string frac;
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
