/*
 * Tests the exam rules in isolation. It checks the order in which configuration problems are
 * reported, that English Language is served first, the exam length for each kind and subject set,
 * and the exact matching used for Mathematics and exam kind names.
 */
#include "exam/rules.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace vellix::exam {
namespace {

// Returns an empty string for a valid configuration, or the displayed message of the Error it
// throws. Any other exception escapes and fails the test.
std::string problem(ExamKind kind, std::vector<std::string> subjects) {
  try {
    validate_exam_config(ExamConfig{"me", kind, std::move(subjects), std::nullopt, false});
    return "";
  } catch (const Error& e) {
    return e.display();
  }
}

TEST(ExamRules, ValidationMessagesInOrder) {
  const std::string kEng = "English Language";
  struct Case {
    ExamKind kind;
    std::vector<std::string> subjects;
    std::string expected;
  };
  // The order of checks shows here. An empty list is reported first, then a repeated subject (even
  // with five subjects), then WAEC's one-subject rule, then JAMB's limit of four. English Language
  // must match exactly, so "english language" does not count, and "physics" and "Physics" are
  // different subjects.
  const Case cases[] = {
      {ExamKind::waec, {}, "Pick at least one subject."},
      {ExamKind::jamb, {}, "Pick at least one subject."},
      {ExamKind::waec, {"Physics", "Physics"}, "A subject is picked twice."},
      {ExamKind::ai, {"A", "B", "C", "D", "A"}, "A subject is picked twice."},
      {ExamKind::waec, {"Physics", "Chemistry"}, "WAEC practice is one subject at a time."},
      {ExamKind::jamb, {kEng, "B", "C", "D", "E"}, "Pick up to 4 subjects."},
      {ExamKind::jamb,
       {"Physics", "Chemistry", "Biology", "Mathematics"},
       "With 4 subjects, English Language must be one of them, like in JAMB."},
      {ExamKind::ai,
       {"Physics", "Chemistry", "english language", "Mathematics"},
       "With 4 subjects, English Language must be one of them, like in JAMB."},
      {ExamKind::jamb, {"Physics", "Chemistry", kEng, "Mathematics"}, ""},
      {ExamKind::jamb, {"Physics", "Chemistry", "Biology"}, ""},
      {ExamKind::ai, {"physics", "Physics"}, ""},  // case makes them different
      {ExamKind::waec, {"Physics"}, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(problem(c.kind, c.subjects), c.expected) << ::testing::PrintToString(c.subjects);
}

// Only an exact "English Language" is moved to the front, and the others keep their order.
TEST(ExamRules, EnglishIsServedFirst) {
  EXPECT_EQ(serving_order({"Chemistry", "English Language", "Physics"}),
            (std::vector<std::string>{"English Language", "Chemistry", "Physics"}));
  EXPECT_EQ(serving_order({"Chemistry", "Physics", "English Language"}),
            (std::vector<std::string>{"English Language", "Chemistry", "Physics"}));
  EXPECT_EQ(serving_order({"Chemistry", "english language"}),
            (std::vector<std::string>{"Chemistry", "english language"}));
  EXPECT_TRUE(serving_order({}).empty());
}

// WAEC Mathematics or Further Mathematics, in any letter case, takes 14400 seconds with theory and
// 5400 without. Other WAEC subjects take 10800 with theory and 3600 without. Variants like
// "Further Maths" or a leading space miss the Mathematics rule. AI takes 1800. JAMB takes 5400 for
// three subjects and 7200 for four, and 1800 even with none.
TEST(ExamRules, DurationTable) {
  struct Case {
    ExamKind kind;
    std::vector<std::string> subjects;
    bool theory;
    std::int64_t secs;
  };
  const Case cases[] = {
      {ExamKind::waec, {"Mathematics"}, true, 14400},
      {ExamKind::waec, {"Further Mathematics"}, true, 14400},
      {ExamKind::waec, {"MATHEMATICS"}, false, 5400},
      {ExamKind::waec, {"Further Maths"}, true, 10800},
      {ExamKind::waec, {" Mathematics"}, true, 10800},
      {ExamKind::waec, {"Biology"}, false, 3600},
      {ExamKind::waec, {}, false, 3600},
      {ExamKind::ai, {"Physics"}, true, 1800},
      {ExamKind::jamb, {"Chemistry", "English Language", "Physics"}, false, 5400},
      {ExamKind::jamb, {"A", "B", "C", "English Language"}, false, 7200},
      {ExamKind::jamb, {}, false, 1800},
  };
  for (const auto& c : cases)
    EXPECT_EQ(exam_duration_secs(ExamConfig{"me", c.kind, c.subjects, std::nullopt, c.theory}), c.secs)
        << ::testing::PrintToString(c.subjects);
}

// Mathematics matching ignores letter case but nothing else. Exam kinds parse only from the exact
// lowercase names.
TEST(ExamRules, MathematicsAndExamKinds) {
  EXPECT_TRUE(is_mathematics("mAtHeMaTiCs"));
  EXPECT_FALSE(is_mathematics("Maths"));
  EXPECT_FALSE(is_mathematics("Mathematics "));
  EXPECT_EQ(parse_exam_kind("jamb"), ExamKind::jamb);
  EXPECT_EQ(parse_exam_kind("waec"), ExamKind::waec);
  EXPECT_EQ(parse_exam_kind("ai"), ExamKind::ai);
  for (const char* other : {"Jamb", "JAMB", "ai ", "", " waec"})
    EXPECT_FALSE(parse_exam_kind(other)) << other;
}

}  // namespace
}  // namespace vellix::exam
