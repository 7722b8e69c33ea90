/*
 * Checks how mark_session turns questions and chosen options into a ResultView: per-subject scores
 * rounded half away from zero, one subject worth 100, one correction per objective or theory
 * question, and typed theory answers left waiting for marks. The helpers build QuestionRecords
 * whose stored answer is B and fill the Answers map with option indexes, so each test states only
 * counts of right, wrong and unanswered questions. A short check of exam_label ends the file.
 */
#include "exam/marking.hpp"

#include <gtest/gtest.h>

#include "records/json_form.hpp"

namespace vellix::exam {
namespace {

using records::ExamKind;

// The answer letter is optional and the option count adjustable, so a test can store no letter, a
// malformed one, or a letter past the last option.
QuestionRecord question(std::string id, std::string subject, std::string kind = "obj",
                        std::optional<std::string> answer = "B", std::size_t options = 4) {
  QuestionRecord q;
  q.id = std::move(id);
  q.subject = std::move(subject);
  q.kind = std::move(kind);
  q.text = "Text of " + q.id;
  for (std::size_t i = 0; i < options; ++i) q.options.push_back("option " + std::to_string(i));
  q.answer = std::move(answer);
  q.explanation = "Because";
  return q;
}

// `n` objective questions of a subject, the first `right` answered right
// (B), the next `wrong` answered wrong (A), the rest unanswered.
void paper(std::vector<QuestionRecord>& qs, records::Answers& answers, const std::string& subject, int n,
           int right, int wrong = 0) {
  for (int i = 0; i < n; ++i) {
    std::string id = subject + "-" + std::to_string(i);
    qs.push_back(question(id, subject));
    // Index 1 is option B, the stored answer, so these count as right. Index 0 (A) counts as
    // wrong, and no entry means unanswered: n = 40, right = 31, wrong = 4 gives 31 right, 4 wrong
    // and 5 unanswered.
    if (i < right) {
      answers[id] = 1;
    } else if (i < right + wrong) {
      answers[id] = 0;
    }
  }
}

TEST(MarkingTest, SubjectScoresRoundHalvesAwayFromZero) {
  struct Case {
    ExamKind kind;
    std::string subject;
    int questions, right;
    // The per-case comments give the raw score: JAMB English is 100/60 per question (59 × 100/60 =
    // 98.33, so 98), other JAMB subjects 2.5 (31 × 2.5 = 77.5, so 78), WAEC 2. The subject name is
    // matched as written, so "english language" gets 2.5.
    std::int64_t score;
  } cases[] = {
      {ExamKind::jamb, "Physics", 40, 31, 78},            // 77.5
      {ExamKind::jamb, "Physics", 40, 40, 100},           //
      {ExamKind::jamb, "English Language", 60, 60, 100},  // 100.00000000000001
      {ExamKind::jamb, "English Language", 60, 59, 98},   // 98.33
      {ExamKind::jamb, "English Language", 60, 47, 78},   // 78.33
      {ExamKind::jamb, "english language", 40, 31, 78},   // not English: 2.5 each
      {ExamKind::ai, "English Language", 60, 3, 5},       // 5
      {ExamKind::ai, "Chemistry", 40, 1, 3},              // 2.5
      {ExamKind::waec, "Biology", 50, 37, 74},            //
      {ExamKind::waec, "English Language", 50, 50, 100},  // 2 each, English too
      {ExamKind::jamb, "Physics", 40, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<QuestionRecord> qs;
    records::Answers answers;
    // One wrong answer is added wherever a question is left over, and the expected scores count
    // only right ones, so a wrong answer takes nothing off.
    paper(qs, answers, c.subject, c.questions, c.right, 1);
    records::ResultView r = mark_session(c.kind, std::span<const QuestionRecord>(qs), answers, {});
    ASSERT_EQ(r.bySubject.size(), 1u);
    EXPECT_EQ(r.bySubject[0], (records::SubjectScore{c.subject, c.right, c.questions, c.score}))
        << c.subject << " " << c.right;
    EXPECT_EQ(r.total, c.score);
    EXPECT_EQ(r.outOf, 100);
    EXPECT_EQ(r.correct, c.right);
  }
  // -77.5 rounds to -78, away from zero, as 77.5 rounds to 78.
  EXPECT_EQ(subject_score(2.5, -31), -78);
}

// English 59 right (98), Physics 31 (78), Chemistry 40 (100) and Biology all wrong (0). Each
// subject adds 100 to outOf, Physics alone leaves 40 − 31 − 4 = 5 unanswered, and every question
// gets a correction: 60 + 40 + 40 + 40 = 180.
TEST(MarkingTest, FourJambSubjectsAreOutOf400) {
  std::vector<QuestionRecord> qs;
  records::Answers answers;
  paper(qs, answers, "English Language", 60, 59, 1);
  paper(qs, answers, "Physics", 40, 31, 4);
  paper(qs, answers, "Chemistry", 40, 40);
  paper(qs, answers, "Biology", 40, 0, 40);
  records::ResultView r = mark_session(ExamKind::jamb, std::span<const QuestionRecord>(qs), answers, {});
  EXPECT_EQ(r.outOf, 400);
  EXPECT_EQ(r.total, 98 + 78 + 100 + 0);
  EXPECT_EQ(r.correct, 59 + 31 + 40);
  EXPECT_EQ(r.wrong, 1 + 4 + 40);
  EXPECT_EQ(r.unanswered, 5);
  EXPECT_EQ(r.corrections.size(), 180u);
  ASSERT_EQ(r.bySubject.size(), 4u);
  // Biology was added last and comes last, so subjects are not sorted by name.
  EXPECT_EQ(r.bySubject[3].name, "Biology");
}

// One question per row: its stored answer letter and options, the option
// chosen (if any), and the correction made of it.
TEST(MarkingTest, CorrectPositionsAndStatuses) {
  // letter is the stored answer, answer the correct position expected from it, and status the
  // verdict on the chosen option.
  struct Case {
    std::optional<std::string> letter;
    std::size_t options;
    std::optional<std::int64_t> chosen;
    std::optional<std::int64_t> answer;
    std::string status;
  } cases[] = {
      {"B", 4, 1, 1, "correct"},
      {" B ", 4, 1, 1, "correct"},            // trimmed
      {"\u00a0B\u2003", 4, 1, 1, "correct"},  // Unicode white space too
      {"c", 4, 2, 2, "correct"},              // a small letter is taken as a capital
      {"C. 12", 4, 2, 2, "correct"},          // only the first character counts
      {"B", 4, 0, 1, "incorrect"},
      {"E", 4, 4, {}, "incorrect"},  // past the options: no correct position
      {"E", 5, 4, 4, "correct"},
      {"F", 4, 0, {}, "incorrect"},
      {"", 4, 0, {}, "incorrect"},
      {"   ", 4, 0, {}, "incorrect"},
      {{}, 4, 0, {}, "incorrect"},
      {"B", 4, 7, 1, "incorrect"},          // a stored choice out of range
      {"B", 4, -2, 1, "incorrect"},         //
      {"B", 4, {}, 1, "unanswered"},        //
      {"\xC3\x89", 4, 0, {}, "incorrect"},  // a letter beyond ASCII
  };
  for (const auto& c : cases) {
    QuestionRecord q = question("q", "Physics", "obj", c.letter, c.options);
    q.imageUrl = "https://cdn.example.org/q.png";
    records::Answers answers;
    // No entry at all when chosen is empty, which is what makes the question unanswered.
    if (c.chosen) answers["q"] = *c.chosen;
    records::ResultView r = mark_session(ExamKind::jamb, std::span<const QuestionRecord>(&q, 1), answers, {});
    ASSERT_EQ(r.corrections.size(), 1u);
    const records::Correction& k = r.corrections[0];
    EXPECT_EQ(k.answer, c.answer) << c.letter.value_or("<none>");
    EXPECT_EQ(k.userAnswer, c.chosen);
    EXPECT_EQ(k.status, c.status) << c.letter.value_or("<none>");
    EXPECT_EQ(k.options.size(), c.options);
    EXPECT_EQ(k.imageUrl, q.imageUrl);
    EXPECT_EQ(k.explanation, "Because");
    // An objective correction carries no typed text, score or reason.
    EXPECT_FALSE(k.typed || k.score || k.reason);
    // Each question lands in exactly one of the three counts.
    EXPECT_EQ(r.correct + r.wrong + r.unanswered, 1);
    EXPECT_EQ(r.unanswered, c.status == "unanswered" ? 1 : 0);
  }
}

// Three Biology theory questions with no answer letter and no options, two Biology objective
// questions, and one Chemistry question of kind essay. t1 has a real typed answer; t2's is only
// white space.
TEST(MarkingTest, TheoryAnswersWaitForMarks) {
  std::vector<QuestionRecord> qs = {
      question("t1", "Biology", "theory", {}, 0), question("o1", "Biology"),
      question("t2", "Biology", "theory", {}, 0), question("t3", "Biology", "theory", {}, 0),
      question("x1", "Chemistry", "essay"),       question("o2", "Biology"),
  };
  records::Answers answers{{"o1", 1}};
  records::TypedAnswers typed{{"t1", "  my answer \n"}, {"t2", " \t "}};
  records::ResultView r = mark_session(ExamKind::waec, std::span<const QuestionRecord>(qs), answers, typed);

  // Biology: o1 right of two objective questions at 2 each. Chemistry holds only the essay, so it
  // is listed with 0 of 0.
  EXPECT_EQ(
      json_form::to_text(r.bySubject),
      R"([{"name":"Biology","right":1,"total":2,"score":2},{"name":"Chemistry","right":0,"total":0,"score":0}])");
  EXPECT_EQ(r.outOf, 200);  // an essay-only subject still counts
  // Only t1 is pending: t2's white-space answer counts as no answer.
  EXPECT_EQ(r.theoryPending, 1);
  EXPECT_EQ(r.unanswered, 1);  // o2 only: theory never counts here
  // Objective questions of the subject first, then its theory questions;
  // the essay gets no correction.
  std::vector<std::string> order;
  for (const auto& c : r.corrections) order.push_back(c.questionId + ":" + c.status);
  EXPECT_EQ(order, (std::vector<std::string>{"o1:correct", "o2:unanswered", "t1:waiting", "t2:unanswered",
                                             "t3:unanswered"}));
  // The typed answer is kept untrimmed, newline included.
  EXPECT_EQ(r.corrections[2].typed, "  my answer \n");  // exactly as typed
  EXPECT_EQ(r.corrections[2].kind, "theory");
  EXPECT_TRUE(r.corrections[2].options.empty());
  EXPECT_FALSE(r.corrections[2].answer || r.corrections[2].userAnswer);
  // t2's white-space text is not carried into its correction.
  EXPECT_FALSE(r.corrections[3].typed);

  // Nothing to mark: an empty result.
  records::ResultView empty = mark_session(ExamKind::jamb, std::span<const QuestionRecord>(), {}, {});
  EXPECT_EQ(
      json_form::to_text(empty),
      R"({"bySubject":[],"total":0,"outOf":0,"correct":0,"wrong":0,"unanswered":0,"theoryPending":0,"corrections":[]})");
}

TEST(MarkingTest, ExamLabels) {
  EXPECT_EQ(exam_label(ExamKind::jamb), "JAMB");
  EXPECT_EQ(exam_label(ExamKind::waec), "WAEC");
  EXPECT_EQ(exam_label(ExamKind::ai), "AI Predicted JAMB 2027");
}

}  // namespace
}  // namespace vellix::exam
