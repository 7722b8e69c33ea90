/*
 * Implements the checks and derived values declared in rules.hpp. The kind is parsed through the
 * JSON enum table, and validation walks the subject list in a fixed order, throwing at the first
 * broken rule. English is rotated to the front for serving, and the allowance is computed from the
 * kind, the first subject and the theory flag.
 */
#include "exam/rules.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/error.hpp"
#include "base/text.hpp"

namespace vellix::exam {

std::optional<ExamKind> parse_exam_kind(std::string_view text) { return json_enum(ExamKind{}).find(text); }

void validate_exam_config(const ExamConfig& config) {
  const auto& subjects = config.subjects;
  if (subjects.empty()) throw Error("Pick at least one subject.");
  // A set keeps this linear: a learner's start body may list any number.
  std::unordered_set<std::string_view> seen;
  for (const auto& subject : subjects)
    if (!seen.insert(subject).second) throw Error("A subject is picked twice.");
  // WAEC returns here, so the four-subject rules below apply only to other kinds.
  if (config.exam == ExamKind::waec) {
    if (subjects.size() != 1) throw Error("WAEC practice is one subject at a time.");
    return;
  }
  if (subjects.size() > 4) throw Error("Pick up to 4 subjects.");
  if (subjects.size() == 4 && std::find(subjects.begin(), subjects.end(), kEnglish) == subjects.end())
    throw Error("With 4 subjects, English Language must be one of them, like in JAMB.");
}

std::vector<std::string> serving_order(const std::vector<std::string>& subjects) {
  std::vector<std::string> out = subjects;
  auto it = std::find(out.begin(), out.end(), kEnglish);
  // Moves only the English entry to the front. For example, {Physics, English Language, Chemistry}
  // becomes {English Language, Physics, Chemistry}.
  if (it != out.end()) std::rotate(out.begin(), it, it + 1);
  return out;
}

bool is_mathematics(std::string_view subject) {
  std::string lower = to_lower_unicode(subject);
  return lower == "mathematics" || lower == "further mathematics";
}

std::int64_t exam_duration_secs(const ExamConfig& config) {
  if (config.exam == ExamKind::waec) {
    // Only the first subject decides this. A WAEC Mathematics exam with theory gets 14400 s, and
    // without theory 5400 s.
    bool maths = !config.subjects.empty() && is_mathematics(config.subjects.front());
    if (maths) return config.withTheory ? 14400 : 5400;
    return config.withTheory ? 10800 : 3600;
  }
  // Each subject adds 1800 s, and an empty list counts as one, so the result stays positive. Three
  // subjects give 5400.
  return 1800 * static_cast<std::int64_t>(std::max<std::size_t>(config.subjects.size(), 1));
}

}  // namespace vellix::exam
