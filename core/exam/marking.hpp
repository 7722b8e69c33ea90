#pragma once
// Marking: a session's questions and answers turned into a ResultView, with
// one score line per subject and one correction per question.
//
//   marks per right answer   waec: 2; jamb and ai: 5/3 for "English Language"
//                            (exact text), 2.5 for any other subject
//   subject score            marks × right, rounded to the nearest whole
//                            number, halves away from zero (77.5 gives 78)
//   outOf                    100 per subject line
//
// Only objective questions ("obj") carry marks. A theory answer ("theory")
// is "waiting" for the cloud's marks when it holds text, else "unanswered";
// it counts in theoryPending, never in unanswered. Questions of any other
// kind get no correction, but their subject still gets its line.
//
// Thread-safety: pure functions; reentrant.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "exam/open_pack.hpp"
#include "records/result.hpp"
#include "records/session_view.hpp"

namespace vellix::exam {

class SessionQuestions;

// Marks of one right answer for a subject of an exam kind.
double marks_per_right(ExamKind kind, std::string_view subject);

// marks × right rounded to the nearest whole number, halves away from zero.
std::int64_t subject_score(double marks, std::int64_t right);

// The correct option's position of a stored answer letter: trimmed of white
// space, its first character (a to z taken as capitals) A to E gives 0 to 4,
// counted only when the question has that many options. None otherwise.
std::optional<std::int64_t> correct_position(const std::optional<std::string>& answer,
                                             std::size_t option_count);

// "JAMB", "WAEC" or "AI Predicted JAMB 2027": the exam's name in the
// activity list.
std::string_view exam_label(ExamKind kind);

// The result of a session's questions (in session order) and answers. Never
// fails.
records::ResultView mark_session(ExamKind kind, std::span<const QuestionRecord* const> questions,
                                 const records::Answers& answers, const records::TypedAnswers& typed);
records::ResultView mark_session(ExamKind kind, std::span<const QuestionRecord> questions,
                                 const records::Answers& answers, const records::TypedAnswers& typed);
records::ResultView mark_session(ExamKind kind, const SessionQuestions& questions,
                                 const records::Answers& answers, const records::TypedAnswers& typed);

}  // namespace vellix::exam
