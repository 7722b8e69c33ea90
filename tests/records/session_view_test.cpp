// The session view, the marked result and the JSON columns of a session row.
#include "records/session_view.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "records/json_form.hpp"
#include "support/read_message.hpp"
#include "records/result.hpp"

namespace vellix::records {
namespace {

using json_form::from_text;
using json_form::ReadError;
using json_form::to_text;

using testing::read_message;

// Tests the SessionView written for the interface, the ResultView of a marked exam with its
// corrections, and the helpers for a session row's JSON columns: answers, typed answers, question
// ids and config. Writers are checked against exact text and readers against hand-built records,
// so member order and null handling are both fixed. The readers fail differently: read_result,
// read_question_ids and read_config throw with a message, stored_result returns an empty optional,
// and parse_answers and parse_typed return empty maps. The last test feeds malformed bytes to all
// of them.
ResultView sample_result() {
  ResultView r;
  r.bySubject = {{"English Language", 1, 2, 50}, {"Physics", 0, 1, 0}};
  r.total = 50;
  r.outOf = 200;
  r.correct = 1;
  r.wrong = 1;
  r.unanswered = 1;
  r.theoryPending = 1;
  // full sets every Correction member in write order: questionId, subject, kind, text, options,
  // imageUrl, answer, explanation, userAnswer, typed, status, score, reason.
  Correction full{"q1",  "English Language", "obj", "Pick \"one\"", {"A. yes", "B. no"}, "/assets/ab.png",
                  0,     "Because\n",        1,     std::nullopt,   "incorrect",         2.5,
                  "half"};
  // bare leaves every optional empty, so each writes as null, while its empty options write as [].
  Correction bare{"q2", "Physics", "theory", "Explain", {}, {}, {}, {}, {}, "F = ma", "waiting", {}, {}};
  r.corrections = {full, bare};
  return r;
}

// The quotes and newline in the correction texts must come out escaped.
const char* const kSampleResultText =
    R"({"bySubject":[{"name":"English Language","right":1,"total":2,"score":50},)"
    R"({"name":"Physics","right":0,"total":1,"score":0}],)"
    R"("total":50,"outOf":200,"correct":1,"wrong":1,"unanswered":1,"theoryPending":1,)"
    R"("corrections":[{"questionId":"q1","subject":"English Language","kind":"obj","text":"Pick \"one\"",)"
    R"("options":["A. yes","B. no"],"imageUrl":"/assets/ab.png","answer":0,"explanation":"Because\n",)"
    R"("userAnswer":1,"typed":null,"status":"incorrect","score":2.5,"reason":"half"},)"
    R"({"questionId":"q2","subject":"Physics","kind":"theory","text":"Explain","options":[],"imageUrl":null,)"
    R"("answer":null,"explanation":null,"userAnswer":null,"typed":"F = ma","status":"waiting","score":null,)"
    R"("reason":null}]})";

// A running and a finished view; each must write every member, unset ones as defaults or null, and
// read back equal.
TEST(SessionViewRecords, WritesEveryMemberInOrder) {
  SessionView running;
  running.id = "s-1";
  running.config = {"me", ExamKind::jamb, {"English Language"}, std::nullopt, false};
  running.questions = {{"q1", "English Language", "obj"}, {"q9", "English Language", "theory"}};
  // Answers are written in key order, so q1 comes before q9 whatever order they were inserted in.
  running.answers = {{"q9", 4}, {"q1", 2}};
  // The tab must be written as the escape \t.
  running.typed = {{"q9", "tab\there"}};
  running.current = 1;
  running.startedAt = "2026-03-01T09:30:05.123Z";
  running.durationSec = 1800;
  running.remainingSec = 1743.5;
  running.status = "in_progress";
  running.timeUsedSec = 56.5;

  SessionView finished;
  finished.id = "s-2";
  finished.config = {"learn", ExamKind::waec, {"Physics"}, "2023", true};
  finished.startedAt = "2026-03-01T09:00:00.000Z";
  finished.durationSec = 3600;
  // remainingSec is a double, so 0 writes as 0.0 while durationSec stays an integer.
  finished.remainingSec = 0;
  finished.status = "auto_submitted";
  finished.submittedAt = "2026-03-01T10:00:00.000Z";
  finished.result = ResultView{{{"Physics", 0, 0, 0}}, 0, 100, 0, 0, 0, 0, {}};
  finished.displayName = "Ada Obi";
  finished.username = "ada";
  finished.seatId = "seat-7";
  finished.correctionsNeedInternet = true;
  finished.hasFormula = true;
  finished.timeUsedSec = 3600;
  // timeAllowedKnown is true unless cleared, as the running view's text shows.
  finished.timeAllowedKnown = false;

  struct Case {
    const SessionView* view;
    const char* text;
  } cases[] = {
      {&running,
       R"({"id":"s-1","config":{"surface":"me","exam":"jamb","subjects":["English Language"],"year":null,)"
       R"("withTheory":false},"questions":[{"id":"q1","subject":"English Language","kind":"obj"},)"
       R"({"id":"q9","subject":"English Language","kind":"theory"}],"answers":{"q1":2,"q9":4},)"
       R"("typed":{"q9":"tab\there"},"current":1,"startedAt":"2026-03-01T09:30:05.123Z","durationSec":1800,)"
       R"("remainingSec":1743.5,"status":"in_progress","submittedAt":null,"result":null,"displayName":"",)"
       R"("username":"","seatId":null,"correctionsNeedInternet":false,"hasFormula":false,"timeUsedSec":56.5,)"
       R"("timeAllowedKnown":true})"},
      {&finished,
       R"({"id":"s-2","config":{"surface":"learn","exam":"waec","subjects":["Physics"],"year":"2023",)"
       R"("withTheory":true},"questions":[],"answers":{},"typed":{},"current":0,)"
       R"("startedAt":"2026-03-01T09:00:00.000Z","durationSec":3600,"remainingSec":0.0,)"
       R"("status":"auto_submitted","submittedAt":"2026-03-01T10:00:00.000Z",)"
       R"("result":{"bySubject":[{"name":"Physics","right":0,"total":0,"score":0}],"total":0,"outOf":100,)"
       R"("correct":0,"wrong":0,"unanswered":0,"theoryPending":0,"corrections":[]},)"
       R"("displayName":"Ada Obi","username":"ada","seatId":"seat-7","correctionsNeedInternet":true,)"
       R"("hasFormula":true,"timeUsedSec":3600.0,"timeAllowedKnown":false})"},
  };
  // Writing and reading are checked in both directions for each view.
  for (const auto& c : cases) {
    EXPECT_EQ(session_view_text(*c.view), c.text);
    EXPECT_EQ(from_text<SessionView>(c.text), *c.view);
  }
  // A view written by an older program, without the time used: none used,
  // and the time allowed known.
  std::string older = session_view_text(running);
  const std::string added = R"(,"timeUsedSec":56.5,"timeAllowedKnown":true})";
  // This relies on those being the final members; if the write order changes, this assertion fails
  // first.
  ASSERT_TRUE(older.ends_with(added));
  older.replace(older.size() - added.size(), added.size(), "}");
  SessionView read_older = from_text<SessionView>(older);
  EXPECT_EQ(read_older.timeUsedSec, 0.0);
  EXPECT_TRUE(read_older.timeAllowedKnown);
  // The status snapshot's examInProgress: the view, or null.
  EXPECT_EQ(session_view_text(std::optional<SessionView>{}), "null");
  // A present optional writes exactly as the view itself, with no wrapper.
  EXPECT_EQ(session_view_text(std::optional<SessionView>{running}), session_view_text(running));
  // A time left that is not a number is written as null.
  running.remainingSec = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(session_view_text(running).find(R"("remainingSec":null,)"), std::string::npos);
}

// result_text and read_result are inverses on the sample, and stored_result reads the same text
// into an optional.
TEST(SessionViewRecords, ResultWritesAndReadsBack) {
  ResultView r = sample_result();
  EXPECT_EQ(result_text(r), kSampleResultText);
  EXPECT_EQ(read_result(kSampleResultText), r);
  EXPECT_EQ(stored_result(std::string(kSampleResultText)), r);

  // A stored correction without any of its optional members still reads.
  ResultView lean = read_result(
      R"({"bySubject":[],"total":0,"outOf":0,"correct":0,"wrong":0,"unanswered":1,"theoryPending":0,)"
      R"("corrections":[{"questionId":"q1","subject":"S","kind":"obj","text":"T","options":["a"],)"
      R"("status":"unanswered","future":{"x":[1]}}]})");
  // Unknown members like future are skipped, and absent optional members read as empty.
  ASSERT_EQ(lean.corrections.size(), 1u);
  EXPECT_EQ(lean.corrections[0],
            (Correction{"q1", "S", "obj", "T", {"a"}, {}, {}, {}, {}, {}, "unanswered", {}, {}}));
  // A whole-number score reads as a number.
  auto scored = from_text<Correction>(
      R"({"questionId":"q","subject":"S","kind":"theory","text":"T","options":[],"status":"marked","score":7})");
  // score is a double, so the integer 7 reads as 7.0.
  EXPECT_EQ(scored.score, 7.0);
}

// In object form every result member is required, including theoryPending and each subject's
// score; integer members reject floats, a correction needs its status, and null is not a result.
TEST(SessionViewRecords, ResultReadFailures) {
  // An eleven-element correction ending at status, with score and reason left off.
  const std::string ok_correction = R"(["q","S","obj","T",[],null,null,null,null,null,"unanswered"])";
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"bySubject":[],"total":0,"outOf":0,"correct":0,"wrong":0,"unanswered":0,"corrections":[]})",
       "missing field `theoryPending`"},
      {R"({"bySubject":[{"name":"P","right":1,"total":2}],"total":0,"outOf":0,"correct":0,"wrong":0,)"
       R"("unanswered":0,"theoryPending":0,"corrections":[]})",
       "missing field `score`"},
      {R"({"bySubject":[],"total":70.0,"outOf":0,"correct":0,"wrong":0,"unanswered":0,"theoryPending":0,)"
       R"("corrections":[]})",
       "invalid type: floating point `70.0`, expected i64"},
      {R"({"bySubject":[],"total":0,"outOf":0,"correct":0,"wrong":0,"unanswered":0,"theoryPending":0,)"
       R"("corrections":[{"questionId":"q","subject":"S","kind":"obj","text":"T","options":[]}]})",
       "missing field `status`"},
      {"null", "invalid type: null, expected struct ResultView"},
      // Array forms: every result member is required; a correction may leave off score and reason only.
      {R"([[],0,0,0,0,0,0])", "invalid length 7, expected struct ResultView with 8 elements"},
      {R"([[],0,0,0,0,0,0,[)" + ok_correction + "]]", "(read)"},
      {R"([[],0,0,0,0,0,0,[["q","S","obj","T",[],null,null,null,null,null]]])",
       "invalid length 10, expected struct Correction with 13 elements"},
      {R"([[],0,0,0,0,0,0,[["q","S","obj","T",[]]]])",
       "invalid length 10, expected struct Correction with 13 elements"},
  };
  // read_result must give the exact message, and stored_result must agree with it, holding a value
  // exactly when the text reads.
  for (const auto& c : cases) {
    EXPECT_EQ(read_message([&] { read_result(c.text); }), c.message) << c.text;
    // A stored result that does not read is no result.
    EXPECT_EQ(stored_result(c.text).has_value(), std::string(c.message) == "(read)") << c.text;
  }
  // A NULL column is also no result.
  EXPECT_FALSE(stored_result(std::nullopt));
}

TEST(SessionViewRecords, StoredColumns) {
  // The two answer maps never fail: what does not read is an empty map.
  struct MapCase {
    const char* text;
    Answers answers;
    TypedAnswers typed;
  } maps[] = {
      {"{}", {}, {}},
      {"", {}, {}},
      {"[]", {}, {}},
      {"null", {}, {}},
      {"{\"q1\":", {}, {}},
      {R"({"q1":2,"q2":0})", {{"q1", 2}, {"q2", 0}}, {}},
      {R"({"q1":"x y"})", {}, {{"q1", "x y"}}},
      {R"({"q1":2.0})", {}, {}},
      {R"({"q1":2,"q1":3})", {{"q1", 3}}, {}},  // the later entry wins
      {R"({"q1":99999999999999999999})", {}, {}},
  };
  // Integer values go to parse_answers and strings to parse_typed; a float like 2.0 or an integer
  // beyond int64 fits neither and gives an empty map.
  for (const auto& c : maps) {
    EXPECT_EQ(parse_answers(c.text), c.answers) << c.text;
    EXPECT_EQ(parse_typed(c.text), c.typed) << c.text;
  }
  Answers answers{{"q2", 1}, {"q1", 4}};
  // answers_text writes keys sorted, whatever the order given.
  EXPECT_EQ(answers_text(answers), R"({"q1":4,"q2":1})");
  EXPECT_EQ(parse_answers(answers_text(answers)), answers);
  TypedAnswers typed{{"q1", "line\nnext \xc3\xa9"}};
  // The newline is escaped while non-ASCII UTF-8 bytes pass through unescaped.
  EXPECT_EQ(typed_text(typed), "{\"q1\":\"line\\nnext \xc3\xa9\"}");
  EXPECT_EQ(parse_typed(typed_text(typed)), typed);

  // The question list and the configuration report their reading error.
  db::Session row;
  // question_ids_text writes a plain JSON array, and session_question_ids reads it back from the
  // row.
  row.questionIdsJson = question_ids_text({"q1", "q2"});
  // A config without year or withTheory reads them as nullopt and false.
  row.configJson = R"({"surface":"me","exam":"ai","subjects":["Physics"]})";
  EXPECT_EQ(row.questionIdsJson, R"(["q1","q2"])");
  EXPECT_EQ(session_question_ids(row), (std::vector<std::string>{"q1", "q2"}));
  EXPECT_EQ(session_config(row), (ExamConfig{"me", ExamKind::ai, {"Physics"}, std::nullopt, false}));
  // Unlike the answer maps, these readers throw the parser's message; empty text is an EOF error.
  EXPECT_EQ(read_message([] { read_question_ids(R"(["q1",2])"); }),
            "invalid type: integer `2`, expected a string");
  EXPECT_EQ(read_message([] { read_question_ids(""); }), "EOF while parsing a value");
  EXPECT_EQ(read_message([] { read_config(R"({"surface":"me","exam":"sat","subjects":[]})"); }),
            "unknown variant `sat`, expected one of `jamb`, `waec`, `ai`");
}

// No stored text, however broken, crashes a reader.
TEST(SessionViewRecords, AnyBytesAreSafeToRead) {
  // Inputs include a NUL byte, invalid UTF-8, a lone surrogate escape, nesting 100000 levels deep,
  // an out-of-range exponent, and trailing commas or text. Each must leave the map readers empty
  // and stored_result without a value, and the throwing readers must fail.
  std::vector<std::string> inputs = {
      std::string("\0", 1),
      "\xff\xfe",
      "{\"q\xff\":1}",
      "\"\\ud800\"",
      std::string(100000, '['),
      std::string(100000, '{'),
      "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}",
      "1e999999",
      "-",
      "{\"q1\":1}}",
      "[\"q1\",]",
      "{\"q1\":1,}",
  };
  for (const auto& text : inputs) {
    EXPECT_TRUE(parse_answers(text).empty());
    EXPECT_TRUE(parse_typed(text).empty());
    EXPECT_FALSE(stored_result(text));
    EXPECT_NE(read_message([&] { read_question_ids(text); }), "(read)");
    EXPECT_NE(read_message([&] { read_config(text); }), "(read)");
  }
}

}  // namespace
}  // namespace vellix::records
