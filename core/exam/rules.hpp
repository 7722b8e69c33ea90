#pragma once
// The rules every new exam configuration must meet, the order in which its
// subjects are served and the time a session is allowed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/exam_config.hpp"

namespace vellix::exam {

using records::ExamConfig;
using records::ExamKind;

// The subject every four-subject exam includes, served first, with its own
// question counts and marks.
inline constexpr std::string_view kEnglish = "English Language";

// "jamb", "waec" or "ai" exactly; anything else (other cases, blanks) is none.
std::optional<ExamKind> parse_exam_kind(std::string_view text);

// Throws Error with the first rule the configuration breaks:
//   "Pick at least one subject."
//   "A subject is picked twice."
//   "WAEC practice is one subject at a time."
//   "Pick up to 4 subjects."
//   "With 4 subjects, English Language must be one of them, like in JAMB."
// A configuration that meets them all is left as it is.
void validate_exam_config(const ExamConfig& config);

// The subjects in serving order: "English Language" (exact text) first when
// present, the others in their own order.
std::vector<std::string> serving_order(const std::vector<std::string>& subjects);

// "mathematics" or "further mathematics" after full Unicode lower-casing.
bool is_mathematics(std::string_view subject);

// The session's allowance in seconds (always positive).
std::int64_t exam_duration_secs(const ExamConfig& config);

}  // namespace vellix::exam
