/*
 * Builds the exam catalogue from Pack rows by cutting each years text at " to " and reading signed
 * numbers from the pieces. paper_year_range walks the pieces in place without allocating and
 * accepts exactly two numbers within the paper-year bounds. exam_catalogue_of expands each
 * accepted range into year strings, removing repeats per exam with a hash set, then sorts subjects
 * ascending and years descending.
 */
#include "exam/catalogue.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <string>
#include <unordered_set>

#include "base/text.hpp"
#include "exam/choice.hpp"

namespace vellix::exam {
namespace {

constexpr std::string_view kSeparator = " to ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::int64_t> read_signed(std::string_view text) {
  // from_chars takes a leading "-" but not a "+"; "+" must still be followed
  // by a digit ("+-5" does not read).
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  // A '-' is only looked at when no '+' was removed, so "+-5" leaves "-5" with minus false, and
  // the digit check then fails on the '-'.
  bool minus = !plus && !text.empty() && text.front() == '-';
  std::string_view digits = minus ? text.substr(1) : text;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
  std::int64_t value = 0;
  // from_chars reads the text with its '-' still attached, so negatives keep their sign; a value
  // past int64, such as twenty nines, sets an error code and is dropped.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::vector<std::string_view> split_years(std::string_view years) {
  std::vector<std::string_view> pieces;
  for (;;) {
    auto at = years.find(kSeparator);
    if (at == std::string_view::npos) break;
    pieces.push_back(years.substr(0, at));
    years.remove_prefix(at + kSeparator.size());
  }
  // The last piece is always pushed, so a text with no separator gives one piece, and "2001 to "
  // gives "2001" followed by an empty piece.
  pieces.push_back(years);
  return pieces;
}

std::vector<std::int64_t> parse_year_list(std::span<const std::string_view> pieces) {
  std::vector<std::int64_t> out;
  for (auto piece : pieces)
    if (auto n = read_signed(trim_unicode(piece))) out.push_back(*n);
  return out;
}

std::optional<std::pair<std::int64_t, std::int64_t>> paper_year_range(std::string_view years) {
  // Piece by piece, stopping at a third number: a long text from the cloud
  // costs no memory of its own.
  std::int64_t numbers[2] = {0, 0};
  std::size_t count = 0;
  for (bool last = false; !last;) {
    auto at = years.find(kSeparator);
    last = at == std::string_view::npos;
    std::string_view piece = last ? years : years.substr(0, at);
    if (!last) years.remove_prefix(at + kSeparator.size());
    auto n = read_signed(trim_unicode(piece));
    // Pieces that are not numbers are skipped, so "Past to 2005 to 2010" still gives (2005, 2010).
    if (!n) continue;
    // A third number rejects the whole text at once, before the rest is scanned.
    if (count == 2) return std::nullopt;
    numbers[count++] = *n;
  }
  if (count != 2) return std::nullopt;
  for (auto n : numbers)
    if (n < kEarliestPaperYear || n > kLatestPaperYear) return std::nullopt;
  return std::pair(numbers[0], numbers[1]);
}

records::ExamCatalogue exam_catalogue_of(const std::vector<db::Pack>& packs) {
  records::ExamCatalogue out;
  out.aiExamYear = std::string(kAiExamYear);
  std::map<std::string, std::unordered_set<std::int64_t>> seen;
  for (const auto& pack : packs) {
    if (!pack.downloadedAt) continue;
    out.subjects[pack.exam].push_back(pack.subject);
    auto range = paper_year_range(pack.years);
    if (!range) continue;
    auto& list = out.years[pack.exam];
    // seen keeps two packs with overlapping ranges from listing a year twice; a reversed range
    // such as (2010, 2005) adds no years, though its subject is already listed.
    auto& listed = seen[pack.exam];
    // Both ends are bounded, so the counter cannot overflow.
    for (std::int64_t y = range->first; y <= range->second; ++y)
      if (listed.insert(y).second) list.push_back(std::to_string(y));
  }
  for (auto& [exam, subjects] : out.subjects) std::sort(subjects.begin(), subjects.end());
  // Years are compared as strings, which orders them numerically only because every accepted year,
  // 1900 to 2100, has four digits and no sign.
  for (auto& [exam, years] : out.years) std::sort(years.begin(), years.end(), std::greater<>());
  return out;
}

}  // namespace vellix::exam
