/*
 * Chooses a session's questions using lists of pointers into the caller's span. filter builds
 * candidate lists, shuffle_list permutes them with bytes from rng, and keep_first and append_first
 * cut and join them. pick_year, append_waec_theory, ai_english and ai_other apply the rules for
 * each exam kind. Only the final list is copied into owned QuestionRecord values, because the
 * pointers are valid only while the caller's span is.
 */
#include "exam/choice.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_set>

#include "exam/rules.hpp"

namespace vellix::exam {
namespace {

// The choice works on pointers into the pack's list and copies only what it
// keeps.
using Picks = std::vector<const QuestionRecord*>;

template <class T>
void shuffle_list(std::vector<T>& list, Random& rng) {
  // The start index is size-1 for lists of two or more and 0 otherwise, which skips the loop and
  // so avoids an unsigned underflow on an empty list.
  for (std::size_t i = list.size() > 1 ? list.size() - 1 : 0; i > 0; --i) {
    std::array<std::uint8_t, 8> bytes{};
    rng.fill(bytes);
    std::uint64_t r = 0;
    // Folding the bytes from last to first makes bytes[0] the least significant byte, a
    // little-endian read.
    for (std::size_t k = bytes.size(); k-- > 0;) r = (r << 8) | bytes[k];
    // j falls in 0..i; for example, i = 2 and r = 7 give j = 1.
    std::size_t j = static_cast<std::size_t>(r % (i + 1));
    if (j != i) std::swap(list[i], list[j]);
  }
}

template <class Pred>
Picks filter(std::span<const QuestionRecord> questions, Pred pred) {
  Picks out;
  for (const auto& q : questions)
    if (pred(q)) out.push_back(&q);
  return out;
}

template <class Pred>
Picks filter(const Picks& picks, Pred pred) {
  Picks out;
  for (const auto* q : picks)
    if (pred(*q)) out.push_back(q);
  return out;
}

void keep_first(Picks& picks, std::size_t n) {
  if (picks.size() > n) picks.resize(n);
}

// Appends the first `n` of `from` (all of it when shorter).
void append_first(Picks& to, const Picks& from, std::size_t n) {
  // min keeps the end iterator inside from, so asking for more than it holds appends all of it.
  to.insert(to.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(std::min(n, from.size())));
}

Picks pick_year(const Picks& list, const std::optional<std::string>& year, std::size_t n, Random& rng) {
  Picks picked = year ? filter(list, [&](const QuestionRecord& q) { return q.examYear == *year; }) : list;
  shuffle_list(picked, rng);
  if (picked.size() >= n) {
    keep_first(picked, n);
    return picked;
  }
  // Without a year, the shuffled list already holds every question, so nothing is left to top up
  // from.
  if (!year) return picked;
  Picks rest = filter(list, [&](const QuestionRecord& q) { return q.examYear != *year; });
  shuffle_list(rest, rng);
  // picked is shorter than n here, so the count is positive; n = 40 with 28 questions of the year
  // takes 12 from the other years.
  append_first(picked, rest, n - picked.size());
  return picked;
}

void append_waec_theory(Picks& result, std::span<const QuestionRecord> questions, std::string_view subject,
                        const std::optional<std::string>& year, Random& rng) {
  Picks theory = filter(questions, [](const QuestionRecord& q) { return q.kind == "theory"; });
  Picks candidates =
      year ? filter(theory, [&](const QuestionRecord& q) { return q.examYear == *year; }) : theory;
  // Theory of the year, or all theory when no year is given, is appended whole and unshuffled, in
  // pack order.
  if (!candidates.empty()) {
    append_first(result, candidates, candidates.size());
    return;
  }
  shuffle_list(theory, rng);
  // The fallback draws random theory from every year, 10 for a mathematics subject and 6
  // otherwise, or fewer when the pack holds fewer.
  append_first(result, theory, is_mathematics(subject) ? 10 : 6);
}

Picks ai_english(const Picks& objective, Random& rng) {
  Picks flagged = filter(objective, [](const QuestionRecord& q) { return q.isAi; });
  Picks predicted =
      filter(objective, [](const QuestionRecord& q) { return !q.isAi && q.examYear == kAiExamYear; });
  shuffle_list(flagged, rng);
  shuffle_list(predicted, rng);
  Picks list;
  append_first(list, flagged, 45);
  append_first(list, predicted, 15);
  // The 45 and 15 caps can leave the list short of 60 when either group is small, so it is filled
  // from questions not yet taken.
  if (list.size() < 60) {
    std::unordered_set<std::string_view> taken;
    for (const auto* q : list) taken.insert(q->id);
    // Taken ids are excluded so the top-up cannot repeat a question; the set holds views into ids
    // of the span, which lives through this call.
    Picks others = filter(objective, [&](const QuestionRecord& q) { return !taken.contains(q.id); });
    shuffle_list(others, rng);
    append_first(list, others, 60 - list.size());
  }
  // The final shuffle mixes flagged, predicted and top-up questions, which were appended in
  // groups.
  shuffle_list(list, rng);
  return list;
}

Picks ai_other(const Picks& objective, Random& rng) {
  Picks flagged = filter(objective, [](const QuestionRecord& q) { return q.isAi; });
  // When no question is AI-flagged, every objective question stands in for the flagged set.
  if (flagged.empty()) flagged = objective;
  shuffle_list(flagged, rng);
  keep_first(flagged, 40);
  return flagged;
}

std::vector<QuestionRecord> copies(const Picks& picks) {
  std::vector<QuestionRecord> out;
  out.reserve(picks.size());
  for (const auto* q : picks) out.push_back(*q);
  return out;
}

}  // namespace

std::vector<QuestionRecord> select_questions(ExamKind kind, std::string_view subject,
                                             const std::optional<std::string>& year, bool withTheory,
                                             std::span<const QuestionRecord> questions, Random& rng) {
  Picks objective = filter(questions, [](const QuestionRecord& q) { return q.kind == "obj"; });
  Picks result;
  switch (kind) {
    case ExamKind::jamb:
      result = pick_year(objective, year, subject == kEnglish ? 60 : 40, rng);
      break;
    case ExamKind::waec:
      result = pick_year(objective, year, 50, rng);
      if (withTheory) append_waec_theory(result, questions, subject, year, rng);
      break;
    case ExamKind::ai:
      result = subject == kEnglish ? ai_english(objective, rng) : ai_other(objective, rng);
      break;
  }
  return copies(result);
}

std::vector<QuestionRecord> pick_for_year(std::span<const QuestionRecord> questions,
                                          const std::optional<std::string>& year, std::size_t n,
                                          Random& rng) {
  // The always-true filter only turns the span into a pointer list for pick_year.
  return copies(pick_year(filter(questions, [](const QuestionRecord&) { return true; }), year, n, rng));
}

void shuffle_questions(std::vector<QuestionRecord>& questions, Random& rng) { shuffle_list(questions, rng); }

}  // namespace vellix::exam
