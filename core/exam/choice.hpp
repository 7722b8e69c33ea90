#pragma once
// Question choice for one subject of a new session: how many questions, of
// which kind and year, and in which order.
//
//   jamb   up to 60 objective questions for "English Language", else 40
//          (pick_for_year)
//   waec   up to 50 objective questions (pick_for_year), then with theory:
//          the theory questions of the year (all of them without a year) in
//          pack order, or, when the year has none, 6 random theory questions
//          (10 for a mathematics subject)
//   ai     "English Language": up to 45 AI-flagged and 15 unflagged "2027"
//          questions, topped up to 60 from the other objective questions,
//          all shuffled together; other subjects: up to 40 AI-flagged
//          questions (all objective questions when none is flagged)
//
// The pack's list is only read; the result is a new list of copies in which
// no question appears twice. Chance comes from `rng`: one 8-byte draw per
// shuffle step. No seed is kept; tests pass a source of their own.
//
// Thread-safety: reentrant; `rng` must be safe to use from the calling thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.hpp"
#include "exam/open_pack.hpp"

namespace vellix::exam {

// The year of the predicted papers: ai English Language takes unflagged
// questions of this year, and the exam catalogue names it.
inline constexpr std::string_view kAiExamYear = "2027";

// The questions of one subject in the order the session serves them. Never
// fails; a short or empty list is a valid result.
std::vector<QuestionRecord> select_questions(ExamKind kind, std::string_view subject,
                                             const std::optional<std::string>& year, bool withTheory,
                                             std::span<const QuestionRecord> questions,
                                             Random& rng = os_random());

// Up to `n` of `questions`: those of the year (every one without a year),
// shuffled; when a year is given and it has fewer than `n`, followed by a
// shuffled top-up from the other years. "Of the year" compares the texts
// byte for byte.
std::vector<QuestionRecord> pick_for_year(std::span<const QuestionRecord> questions,
                                          const std::optional<std::string>& year, std::size_t n,
                                          Random& rng = os_random());

// Fisher-Yates from the end: for i from size-1 down to 1, r = the next 8
// bytes of `rng` read as a little-endian unsigned 64-bit number, j = r mod
// (i + 1), swap positions i and j. Lists of 0 or 1 take no draw.
void shuffle_questions(std::vector<QuestionRecord>& questions, Random& rng = os_random());

}  // namespace vellix::exam
