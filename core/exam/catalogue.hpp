#pragma once
// The exam catalogue: which subjects and paper years can be sat on this
// computer, from its downloaded packs. The desktop start screen and the
// learner catalogue route both build it here.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "db/schema.hpp"
#include "records/exam_view.hpp"

namespace vellix::exam {

// Paper years a pack's years text may name. The text comes from the cloud;
// a range reaching outside these adds no years, so a hostile range cannot
// make the catalogue build an endless list.
inline constexpr std::int64_t kEarliestPaperYear = 1900;
inline constexpr std::int64_t kLatestPaperYear = 2100;

// The pieces of a years text cut at every " to " (blank, t, o, blank).
std::vector<std::string_view> split_years(std::string_view years);

// The pieces that read, after trimming Unicode white space, as signed 64-bit
// decimal numbers (an optional "+" or "-", then digits only), in order; the
// others are dropped.
std::vector<std::int64_t> parse_year_list(std::span<const std::string_view> pieces);

// (first, last) when the years text names exactly two numbers and both lie
// within kEarliestPaperYear..kLatestPaperYear; none otherwise. first may be
// greater than last (an empty range).
std::optional<std::pair<std::int64_t, std::int64_t>> paper_year_range(std::string_view years);

// The catalogue of `packs` (all Pack rows): for each exam text, the subjects
// of its downloaded packs sorted ascending and the years of their ranges
// without repeats sorted descending, both by bytes; packs not downloaded
// are skipped. aiExamYear is "2027".
records::ExamCatalogue exam_catalogue_of(const std::vector<db::Pack>& packs);

}  // namespace vellix::exam
