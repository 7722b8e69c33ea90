// The cloud's correction records.
#include "records/correction.hpp"

#include <gtest/gtest.h>

#include <string>

#include "records/json_form.hpp"

namespace vellix::records {
namespace {

using json_form::parse;
using json_form::ReadError;

// Corrections read from parsed values, so the messages below carry no positions.
TEST(CorrectionRecords, ReadsWithDefaults) {
  // questions is a defaulted member, so an empty object reads with no questions.
  EXPECT_TRUE(read_corrections(parse("{}")).questions.empty());

  // A question that has only an id equals a default CorrectionDto with that id, so every other
  // member has a default.
  CorrectionDto only_id;
  only_id.id = "q1";
  EXPECT_EQ(read_corrections(parse(R"({"questions":[{"id":"q1"}]})")).questions,
            std::vector<CorrectionDto>{only_id});

  // The unknown member extra is skipped whatever it holds, and userAnswer keeps its spaces exactly
  // as sent.
  auto full = read_corrections(parse(
      R"({"questions":[{"id":"q2","question":"Q","options":["A. x","B. y"],"correctAnswer":"B",)"
      R"("userAnswer":" a ","isCorrect":true,"explanation":"E","examSubject":"Physics","imageUrl":"https://i/x.png",)"
      R"("questionType":"theory","score":7,"reason":"R","extra":{"deep":[1,2]}},)"
      R"({"id":"q3","correctAnswer":null,"userAnswer":null,"score":null,"questionType":null}]})"));
  ASSERT_EQ(full.questions.size(), 2u);
  EXPECT_EQ(full.questions[0], (CorrectionDto{"q2",
                                              "Q",
                                              {"A. x", "B. y"},
                                              "B",
                                              " a ",
                                              true,
                                              "E",
                                              "Physics",
                                              "https://i/x.png",
                                              "theory",
                                              7.0,
                                              "R"}));
  // q3 gives null for correctAnswer, userAnswer, score and questionType, and still equals a record
  // with only its id, so for those four members null reads as absent.
  CorrectionDto q3;
  q3.id = "q3";
  EXPECT_EQ(full.questions[1], q3);
  // In the array form the same q3 takes twelve positional elements, with each defaulted slot
  // filled by its default value and each optional slot by null.
  EXPECT_EQ(read_corrections(parse(R"({"questions":[["q3","",[],null,null,false,null,"",null,null,null,null]]})"))
                .questions,
            std::vector<CorrectionDto>{q3});
}

TEST(CorrectionRecords, BadRepliesFailWhole) {
  // null is refused for question, examSubject, options and isCorrect, which are defaulted but not
  // optional; the string "7" is refused for the f64 score; and one bad question fails the whole
  // reply.
  struct Case {
    const char* payload;
    const char* message;
  } cases[] = {
      {R"({"questions":[{"question":"Q"}]})", "missing field `id`"},
      {R"({"questions":[{"id":"q","question":null}]})", "invalid type: null, expected a string"},
      {R"({"questions":[{"id":"q","examSubject":null}]})", "invalid type: null, expected a string"},
      {R"({"questions":[{"id":"q","options":null}]})", "invalid type: null, expected a sequence"},
      {R"({"questions":[{"id":"q","isCorrect":null}]})", "invalid type: null, expected a boolean"},
      {R"({"questions":[{"id":"q","score":"7"}]})", "invalid type: string \"7\", expected f64"},
      {R"({"questions":[{"id":"q"},{"id":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"questions":null})", "invalid type: null, expected a sequence"},
      {"null", "invalid type: null, expected struct CorrectionsDto"},
      // In the array form only the defaulted members may be left off; the
      // optional ones that follow must be there, null or not.
      {R"({"questions":[["q"]]})", "invalid length 3, expected struct CorrectionDto with 12 elements"},
      {R"({"questions":[["q","Q",[],null,null,false,null,"P",null,null,null]]})",
       "invalid length 11, expected struct CorrectionDto with 12 elements"},
  };
  // Every payload must throw a ReadError; a payload that reads is reported as a failure together
  // with its text.
  for (const auto& c : cases) {
    try {
      read_corrections(parse(c.payload));
      ADD_FAILURE() << "read: " << c.payload;
    } catch (const ReadError& e) {
      EXPECT_EQ(e.display(), c.message) << c.payload;
    }
  }
}

}  // namespace
}  // namespace vellix::records
