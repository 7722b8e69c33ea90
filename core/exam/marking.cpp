/*
 * Marks a session. mark_session groups the questions by subject in order of first occurrence. For
 * each subject it emits the objective corrections, scores the subject from its count of right
 * answers, and then appends the theory corrections. objective_correction and theory_correction
 * each fill one Correction and raise the tallies of the shared ResultView as they go. The
 * overloads taking a span of records or SessionQuestions only build a pointer list and forward to
 * the pointer form.
 */
#include "exam/marking.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "exam/choice.hpp"
#include "exam/questions.hpp"
#include "exam/rules.hpp"

namespace vellix::exam {

namespace {

constexpr std::string_view kAiLabel = "AI Predicted JAMB 2027";
// The check ties the end of the label to kAiExamYear at compile time, so changing one without the
// other stops the build.
static_assert(kAiLabel.ends_with(kAiExamYear), "the AI exam's label names the predicted papers' year");

records::Correction objective_correction(const QuestionRecord& q, const records::Answers& answers,
                                         records::ResultView& result, std::int64_t& right) {
  records::Correction c;
  c.questionId = q.id;
  c.subject = q.subject;
  c.kind = q.kind;
  c.text = q.text;
  c.options = q.options;
  c.imageUrl = q.imageUrl;
  // The stored letter becomes an option position, so it compares directly with the chosen
  // position; when it maps to no option, answer stays empty and any choice is marked incorrect.
  c.answer = correct_position(q.answer, q.options.size());
  c.explanation = q.explanation;
  auto chosen = answers.find(q.id);
  if (chosen == answers.end()) {
    c.status = "unanswered";
    ++result.unanswered;
  } else {
    c.userAnswer = chosen->second;
    // A chosen answer counts as right only when the stored letter gives a position and that
    // position equals the choice.
    if (c.answer && *c.answer == chosen->second) {
      c.status = "correct";
      ++result.correct;
      ++right;
    } else {
      c.status = "incorrect";
      ++result.wrong;
    }
  }
  return c;
}

records::Correction theory_correction(const QuestionRecord& q, const records::TypedAnswers& typed,
                                      records::ResultView& result) {
  records::Correction c;
  c.questionId = q.id;
  c.subject = q.subject;
  c.kind = "theory";
  c.text = q.text;
  c.imageUrl = q.imageUrl;
  c.explanation = q.explanation;
  auto text = typed.find(q.id);
  // Text of only white space counts as unanswered, and unanswered theory is never added to
  // result.unanswered.
  if (text != typed.end() && !trim_unicode(text->second).empty()) {
    c.typed = text->second;
    c.status = "waiting";
    ++result.theoryPending;
  } else {
    c.status = "unanswered";
  }
  return c;
}

}  // namespace

double marks_per_right(ExamKind kind, std::string_view subject) {
  if (kind == ExamKind::waec) return 2.0;
  // These rates give 100 for a full paper: waec 2 × 50, English 5/3 × 60, other jamb and ai
  // subjects 2.5 × 40.
  return subject == kEnglish ? 5.0 / 3.0 : 2.5;
}

std::int64_t subject_score(double marks, std::int64_t right) {
  // std::round takes halves away from zero.
  double x = std::round(marks * static_cast<double>(right));
  // 2^63 is the first double past the int64 maximum; the negated comparisons also send NaN to the
  // maximum, since every comparison with NaN is false.
  if (!(x < 9223372036854775808.0)) return std::numeric_limits<std::int64_t>::max();
  if (!(x >= -9223372036854775808.0)) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::optional<std::int64_t> correct_position(const std::optional<std::string>& answer,
                                             std::size_t option_count) {
  if (!answer) return std::nullopt;
  std::string_view text = trim_unicode(*answer);
  if (text.empty()) return std::nullopt;
  char first = text.front();
  if (first >= 'a' && first <= 'z') first = static_cast<char>(first - 'a' + 'A');
  // After the lowercase letters are folded, anything outside A to E, such as "F" or "1", names no
  // option.
  if (first < 'A' || first > 'E') return std::nullopt;
  auto position = static_cast<std::size_t>(first - 'A');
  // For example, "d" with three options gives position 3, past the last option, so none.
  if (position >= option_count) return std::nullopt;
  return static_cast<std::int64_t>(position);
}

std::string_view exam_label(ExamKind kind) {
  switch (kind) {
    case ExamKind::jamb:
      return "JAMB";
    case ExamKind::waec:
      return "WAEC";
    case ExamKind::ai:
      return kAiLabel;
  }
  // Reached only for a value outside the three enumerators.
  return "JAMB";
}

records::ResultView mark_session(ExamKind kind, std::span<const QuestionRecord* const> questions,
                                 const records::Answers& answers, const records::TypedAnswers& typed) {
  // Subjects in order of first occurrence, each with its questions in list
  // order. Sessions have a handful of subjects, so a linear search is best.
  struct Group {
    std::string_view subject;
    std::vector<const QuestionRecord*> questions;
  };
  std::vector<Group> groups;
  for (const QuestionRecord* q : questions) {
    Group* group = nullptr;
    for (auto& g : groups) {
      if (g.subject == q->subject) {
        group = &g;
        break;
      }
    }
    // The pointer is used before the next emplace_back, which could move the vector's elements.
    if (!group) group = &groups.emplace_back(Group{q->subject, {}});
    group->questions.push_back(q);
  }

  records::ResultView result;
  result.bySubject.reserve(groups.size());
  result.corrections.reserve(questions.size());
  for (const Group& g : groups) {
    std::int64_t right = 0;
    std::int64_t objective = 0;
    for (const QuestionRecord* q : g.questions) {
      if (q->kind != "obj") continue;
      // objective counts every obj question, answered or not, as the total on the subject line.
      ++objective;
      result.corrections.push_back(objective_correction(*q, answers, result, right));
    }
    std::int64_t score = subject_score(marks_per_right(kind, g.subject), right);
    result.bySubject.push_back(records::SubjectScore{std::string(g.subject), right, objective, score});
    result.total += score;
    for (const QuestionRecord* q : g.questions) {
      // Theory corrections follow all of the subject's objective corrections, so corrections are
      // grouped by subject, with objective questions before theory.
      if (q->kind == "theory") result.corrections.push_back(theory_correction(*q, typed, result));
    }
  }
  // Every group adds a line and 100 to outOf, even a subject with only theory questions, which
  // scores 0.
  result.outOf = 100 * static_cast<std::int64_t>(groups.size());
  return result;
}

records::ResultView mark_session(ExamKind kind, std::span<const QuestionRecord> questions,
                                 const records::Answers& answers, const records::TypedAnswers& typed) {
  std::vector<const QuestionRecord*> list;
  list.reserve(questions.size());
  for (const auto& q : questions) list.push_back(&q);
  return mark_session(kind, std::span<const QuestionRecord* const>(list), answers, typed);
}

records::ResultView mark_session(ExamKind kind, const SessionQuestions& questions,
                                 const records::Answers& answers, const records::TypedAnswers& typed) {
  std::vector<const QuestionRecord*> list;
  list.reserve(questions.size());
  for (const QuestionRecord& q : questions) list.push_back(&q);
  return mark_session(kind, std::span<const QuestionRecord* const>(list), answers, typed);
}

}  // namespace vellix::exam
