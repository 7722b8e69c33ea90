/*
 * Reads an RFC 2822 date into a UTC instant in one pass of a Reader cursor: the fields are taken
 * in order, with white space required between them, and any mismatch gives none. Ranges that
 * depend on the year and the weekday are checked only after the whole text has been read. The zone
 * offset is then subtracted from the local time.
 */
#include "sync/date_header.hpp"

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace vellix::sync {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct NamedZone {
  std::string_view name;
  int minutes;
};
constexpr std::array<NamedZone, 10> kZones = {{{"UT", 0},
                                               {"GMT", 0},
                                               {"EST", -5 * 60},
                                               {"EDT", -4 * 60},
                                               {"CST", -6 * 60},
                                               {"CDT", -5 * 60},
                                               {"MST", -7 * 60},
                                               {"MDT", -6 * 60},
                                               {"PST", -8 * 60},
                                               {"PDT", -7 * 60}}};

bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A cursor over the text. A failing read may leave it part way through a field, which does no harm
// because every failure ends the whole parse.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }

  // Skips white space; gives whether there was any.
  bool ws() {
    const std::size_t start = i_;
    while (!done() && is_ws(s_[i_])) ++i_;
    return i_ > start;
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // A run of letters.
  std::string_view word() {
    const std::size_t start = i_;
    while (!done() && is_alpha(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // A run of at most `max` digits (more digits make it fail); the count in `n`.
  std::optional<int> number(int max, int& n) {
    int value = 0;
    n = 0;
    while (!done() && is_digit(s_[i_])) {
      // A digit beyond `max` fails at once, so a day written "123" is refused rather than read as
      // 12.
      if (++n > max) return std::nullopt;
      value = value * 10 + (s_[i_] - '0');
      ++i_;
    }
    if (n == 0) return std::nullopt;
    return value;
  }
  // Exactly two digits.
  std::optional<int> two_digits() {
    int n = 0;
    auto v = number(2, n);
    // number(2) also accepts a single digit, so an hour written "8:49" is refused here by the
    // count.
    if (!v || n != 2) return std::nullopt;
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

template <std::size_t N>
std::optional<int> index_of(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (iequals(names[i], word)) return static_cast<int>(i);
  }
  return std::nullopt;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  constexpr int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kLength[m - 1];
}

// The zone's offset from UTC in minutes.
std::optional<int> zone(Reader& r) {
  const char sign = r.peek();
  if (sign == '+' || sign == '-') {
    r.take(sign);
    int n = 0;
    auto hhmm = r.number(4, n);
    if (!hhmm || n != 4 || *hhmm % 100 > 59) return std::nullopt;
    // Example: "+0130" reads as 130, giving 1*60 + 30 = 90 minutes; "-0500" gives -300.
    const int minutes = *hhmm / 100 * 60 + *hhmm % 100;
    return sign == '-' ? -minutes : minutes;
  }
  std::string_view name = r.word();
  for (const NamedZone& z : kZones) {
    if (iequals(z.name, name)) return z.minutes;
  }
  // Any other single letter except J is a military zone, read as offset 0. An empty word, where no
  // zone text follows, fails because its size is 0.
  if (name.size() == 1 && name[0] != 'J' && name[0] != 'j') return 0;
  return std::nullopt;
}

}  // namespace

std::optional<SysTime> parse_rfc2822_date(std::string_view text) {
  using namespace std::chrono;
  Reader r(text);
  r.ws();

  // [day-name ","]
  std::optional<int> weekday;
  // A leading letter means a day name and its comma must come first; a digit starts the date
  // itself.
  if (is_alpha(r.peek())) {
    weekday = index_of(kDays, r.word());
    if (!weekday) return std::nullopt;
    r.ws();
    if (!r.take(',')) return std::nullopt;
    r.ws();
  }

  int n = 0;
  auto day = r.number(2, n);
  if (!day) return std::nullopt;
  if (!r.ws()) return std::nullopt;
  auto month = index_of(kMonths, r.word());
  if (!month) return std::nullopt;
  if (!r.ws()) return std::nullopt;
  auto year = r.number(4, n);
  if (!year) return std::nullopt;
  // n is the digit count: "94" becomes 1994, "49" becomes 2049 and "104" becomes 2004; a
  // four-digit year below 1900 is refused.
  if (n == 2) {
    *year += *year < 50 ? 2000 : 1900;
  } else if (n == 3) {
    *year += 1900;
  } else if (n != 4 || *year < 1900) {
    return std::nullopt;
  }
  if (!r.ws()) return std::nullopt;

  auto hour = r.two_digits();
  if (!hour || !r.take(':')) return std::nullopt;
  auto minute = r.two_digits();
  if (!minute) return std::nullopt;
  int second = 0;
  if (r.take(':')) {
    auto s = r.two_digits();
    if (!s) return std::nullopt;
    second = *s;
  }
  // A second of 60 is kept and added as an ordinary second, so 23:59:60 lands on 00:00:00 of the
  // next day.
  if (*hour > 23 || *minute > 59 || second > 60) return std::nullopt;
  if (!r.ws()) return std::nullopt;
  auto offset = zone(r);
  if (!offset) return std::nullopt;
  r.ws();
  if (!r.done()) return std::nullopt;

  // The clock's time points end in April 2262; a later date reads as none.
  if (*year > 2261) return std::nullopt;
  const int m = *month + 1;
  // The day is checked only now that the year is known, so 29 Feb 1900 is refused and 29 Feb 2000
  // is read.
  if (*day < 1 || *day > days_in_month(*year, m)) return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(m)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  const sys_days days(date);
  if (weekday) {
    // Monday is 1 in ISO numbering, the first name of the list.
    if (std::chrono::weekday(days).iso_encoding() != static_cast<unsigned>(*weekday + 1)) return std::nullopt;
  }
  // Local time minus the offset gives UTC: on 6 Nov 1994, 08:49 +0100 becomes 07:49, and 08:49 EST
  // (-300) becomes 13:49.
  return SysTime(days + hours(*hour) + minutes(*minute) + seconds(second) - minutes(*offset));
}

}  // namespace vellix::sync
