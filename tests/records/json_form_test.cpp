/*
 * Tests the json_form layer: parsing raw JSON text, reading records from text, from request bodies
 * and from parsed Values, and writing records, numbers and strings back out. Sample declares one
 * member of each kind through its json_record description, and the records ExamConfig, GotoReq,
 * StartReq, AnswerReq and SignInReq supply real shapes. Small helpers wrap each reader in a try
 * block and return the ReadError display text, or "(read)" on success, so tables of ErrorCase rows
 * pair an input with its exact message. Messages read from text end with a line and column,
 * messages from parsed Values carry no position, and body reads also prefix the path of the
 * failing member. The writing tests pin exact output and check that it reads back.
 */
#include "records/json_form.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/account.hpp"
#include "records/exam_config.hpp"
#include "records/value_error.hpp"

namespace vellix::json_form {
namespace {

using testing::value_error;

using records::AnswerReq;
using records::ExamConfig;
using records::ExamKind;
using records::GotoReq;
using records::SignInReq;
using records::StartReq;

// A record with every kind of member the layer knows.
struct Sample {
  // Required: a missing n is refused, and null is refused as well.
  double n = 0;
  // Optional: a missing member reads as absent in the object form, but it still needs a slot in
  // the array form.
  std::optional<double> maybe;
  std::map<std::string, std::int64_t> counts;
  Value any;
  std::optional<std::string> note;
  // A u16, so integers below 0 or above 65535 are refused by range.
  std::uint16_t port = 0;
  std::vector<ExamKind> kinds;

  // The member order here fixes both the positions in the array form and the order members are
  // written in. Sample has seven members, which is the count the array-form length errors quote,
  // and note is left out of the written text while it is empty.
  static constexpr auto json_record() {
    return record("Sample", required("n", &Sample::n), optional("maybe", &Sample::maybe),
                  with_default("counts", &Sample::counts), with_default("any", &Sample::any),
                  optional_default("note", &Sample::note).omitted_when_absent(),
                  with_default("port", &Sample::port), with_default("kinds", &Sample::kinds));
  }
};

// Reads T from JSON text and returns the error's display text, or "(read)" on success.
template <class T>
std::string text_error(std::string_view text) {
  try {
    from_text<T>(text);
    return "(read)";
  } catch (const ReadError& e) {
    return e.display();
  }
}

// Reads T as a request body, whose errors also name the path of the failing member.
template <class T>
std::string body_error(std::string_view text) {
  try {
    read_body<T>(text);
    return "(read)";
  } catch (const ReadError& e) {
    return e.display();
  }
}

// Parses the text into a generic Value only, so only JSON syntax and nesting are checked.
std::string parse_error(std::string_view text) {
  try {
    parse(text);
    return "(read)";
  } catch (const ReadError& e) {
    return e.display();
  }
}

// One expected message: read is one of the helpers above and is given text.
struct ErrorCase {
  const char* what;
  std::string (*read)(std::string_view);
  std::string text;
  std::string expected;
};

// The three ExamConfig members that the array form cannot do without; cases wrap them in braces
// and extend them.
const std::string kCfg = R"("surface":"me","exam":"jamb","subjects":["Physics"])";

TEST(JsonFormErrors, EachMessageFromText) {
  // The column points at the last character consumed when the fault is found. For the duplicate
  // case, "{" plus kCfg is 52 characters, the comma is 53, and the repeated name "exam" ends at
  // 59. A missing member is only known at the closing brace, column 33. Members are checked as
  // they are read, so the bad exam at column 11 is reported before the bad surface.
  const ErrorCase cases[] = {
      {"not a record", text_error<ExamConfig>, "null",
       "invalid type: null, expected struct ExamConfig at line 1 column 4"},
      {"record given text", text_error<ExamConfig>, R"("me")",
       R"(invalid type: string "me", expected struct ExamConfig at line 1 column 4)"},
      {"missing, first in member order", text_error<ExamConfig>, R"({"subjects":[],"withTheory":true})",
       "missing field `surface` at line 1 column 33"},
      {"duplicate", text_error<ExamConfig>, "{" + kCfg + R"(,"exam":"ai"})",
       "duplicate field `exam` at line 1 column 59"},
      {"wrong type", text_error<ExamConfig>, R"({"surface":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {"year as a number", text_error<ExamConfig>, "{" + kCfg + R"(,"year":2023})",
       "invalid type: integer `2023`, expected a string at line 1 column 64"},
      {"list given a map", text_error<ExamConfig>, R"({"surface":"me","exam":"ai","subjects":{}})",
       "invalid type: map, expected a sequence at line 1 column 40"},
      {"null for a defaulted boolean", text_error<ExamConfig>, "{" + kCfg + R"(,"withTheory":null})",
       "invalid type: null, expected a boolean at line 1 column 70"},
      {"fraction for an integer", text_error<GotoReq>, R"({"index":2.0})",
       "invalid type: floating point `2.0`, expected i64 at line 1 column 12"},
      {"exponent for an integer", text_error<GotoReq>, R"({"index":1e3})",
       "invalid type: floating point `1000.0`, expected i64 at line 1 column 12"},
      {"above the 64-bit range", text_error<GotoReq>, R"({"index":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {"other width", text_error<Sample>, R"({"n":1,"maybe":null,"port":70000})",
       "invalid value: integer `70000`, expected u16 at line 1 column 32"},
      {"negative for unsigned", text_error<Sample>, R"({"n":1,"maybe":null,"port":-1})",
       "invalid value: integer `-1`, expected u16 at line 1 column 29"},
      {"array too short", text_error<ExamConfig>, R"(["me","jamb"])",
       "invalid length 2, expected struct ExamConfig with 5 elements at line 1 column 13"},
      {"optional without default must be present in the array form", text_error<Sample>, "[1]",
       "invalid length 1, expected struct Sample with 7 elements at line 1 column 3"},
      {"array too long", text_error<ExamConfig>, R"(["me","jamb",[],null,false, 7])",
       "trailing characters at line 1 column 29"},
      {"unknown variant", text_error<ExamConfig>, R"({"surface":"me","exam":"JAMB"})",
       "unknown variant `JAMB`, expected one of `jamb`, `waec`, `ai` at line 1 column 29"},
      {"variant of the wrong type", text_error<ExamConfig>, R"({"surface":"me","exam":1})",
       "invalid type: integer `1`, expected string or map at line 1 column 24"},
      {"variant map with a value", text_error<ExamConfig>, R"({"surface":"me","exam":{"waec":1}})",
       "invalid type: integer `1`, expected unit variant at line 1 column 32"},
      {"variant map of two", text_error<ExamConfig>, R"({"surface":"me","exam":{"waec":null,"ai":null}})",
       "invalid value: map, expected map with a single key at line 1 column 46"},
      {"text after the value", text_error<ExamConfig>, "{" + kCfg + "}  x",
       "trailing characters at line 1 column 56"},
      {"first error in text order", text_error<ExamConfig>, R"({"exam":"x","surface":1})",
       "unknown variant `x`, expected one of `jamb`, `waec`, `ai` at line 1 column 11"},
      {"text that is not JSON fails before the record is read", text_error<ExamConfig>,
       R"({"surface":1,"exam":"x")", "EOF while parsing an object at line 1 column 23"},
      {"position on a later line", text_error<GotoReq>, "{\n  \"index\": \"3\"\n}",
       "invalid type: string \"3\", expected i64 at line 2 column 14"},
  };
  // Each mismatch is reported with its case name.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.what;
}

TEST(JsonFormErrors, WhereParsedValuesDiffer) {
  // No positions; a repeated name keeps the later value; a long array is
  // refused by its length.
  EXPECT_EQ(value_error<ExamConfig>("null"), "invalid type: null, expected struct ExamConfig");
  // The same six-element array read from text fails with "trailing characters", but as a parsed
  // value it fails by its length.
  EXPECT_EQ(value_error<ExamConfig>(R"(["me","jamb",[],null,false,7])"),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(value_error<GotoReq>(R"({"index":2.5})"), "invalid type: floating point `2.5`, expected i64");
  // surface appears twice in the text, as "me" in kCfg and then as "learn", and the later value is
  // kept.
  ExamConfig cfg = from_value<ExamConfig>(parse("{" + kCfg + R"(,"surface":"learn"})"));
  EXPECT_EQ(cfg.surface, "learn");
}

TEST(JsonFormErrors, TextThatIsNotJson) {
  const ErrorCase cases[] = {
      {"empty", parse_error, "", "EOF while parsing a value at line 1 column 0"},
      {"blank", parse_error, " \n ", "EOF while parsing a value at line 2 column 1"},
      {"cut short", parse_error, R"({"a":[1,)", "EOF while parsing a list at line 1 column 8"},
      {"cut in an object", parse_error, R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"open string", parse_error, R"(["ab)", "EOF while parsing a string at line 1 column 4"},
      {"no value", parse_error, R"({"a":})", "expected value at line 1 column 6"},
      {"trailing comma", parse_error, "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", parse_error, R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"single quotes", parse_error, "{'a':1}", "key must be a string at line 1 column 2"},
      {"comment", parse_error, "/**/{}", "expected value at line 1 column 1"},
      {"missing colon", parse_error, R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"missing comma", parse_error, R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 10"},
      {"missing comma in list", parse_error, "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"bad escape", parse_error, R"("\q")", "invalid escape at line 1 column 3"},
      {"raw control character", parse_error, "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"lone surrogate", parse_error, R"("\ud800")", "lone surrogate in hex escape at line 1 column 8"},
      {"bad UTF-8", parse_error, "\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"bad number", parse_error, "-x", "invalid number at line 1 column 2"},
      {"huge number", parse_error, "1e400", "number out of range at line 1 column 5"},
      {"byte-order mark", parse_error, "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trailing text", parse_error, "{} {}", "trailing characters at line 1 column 4"},
      {"syntax error inside a record", text_error<ExamConfig>,
       R"({"surface":"me","exam":"ai","subjects":["a",)", "EOF while parsing a list at line 1 column 44"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.what;
}

TEST(JsonFormErrors, NestingIsLimitedTo128Levels) {
  // Builds depth opening brackets followed by as many closing ones.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse(nested(128)));
  // The 129th opening bracket, at column 129, is the first one past the limit.
  EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
  // Also inside a member that the record skips, and far beyond the limit.
  EXPECT_EQ(text_error<GotoReq>(R"({"x":)" + nested(128) + R"(,"index":1})"),
            "recursion limit exceeded at line 1 column 133");
  // The read stops at the first bracket past the limit, column 129, and never walks the rest of
  // the 100000.
  std::string deep(100000, '[');
  EXPECT_EQ(body_error<StartReq>(deep), "recursion limit exceeded at line 1 column 129");
  // The second brace is not a quoted key, so this fails at column 2 before depth matters.
  EXPECT_EQ(parse_error(std::string(100000, '{')), "key must be a string at line 1 column 2");
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  // Each {"a": is 5 characters, so the 129th object opens at column 5 × 128 + 1 = 641.
  EXPECT_EQ(parse_error(objects), "recursion limit exceeded at line 1 column 641");
}

TEST(JsonFormErrors, BodiesNameTheMemberPath) {
  // Paths name members by name and list elements by index in brackets; in the array form both
  // levels are indexes, as in [1][0].
  const ErrorCase cases[] = {
      {"list element", body_error<StartReq>, R"({"exam":"jamb","subjects":["Physics",5]})",
       "subjects[1]: invalid type: integer `5`, expected a string at line 1 column 38"},
      {"member", body_error<AnswerReq>, R"({"questionId":"q","option":1.0})",
       "option: invalid type: floating point `1.0`, expected i64 at line 1 column 30"},
      {"array form", body_error<StartReq>, R"(["waec",[1]])",
       "[1][0]: invalid type: integer `1`, expected a string at line 1 column 10"},
      {"whole body has no path", body_error<StartReq>, R"({"exam":"jamb"})",
       "missing field `subjects` at line 1 column 15"},
      {"not JSON", body_error<GotoReq>, "index=1", "expected value at line 1 column 1"},
      {"cut short inside a list", body_error<StartReq>, R"({"exam":"jamb","subjects":["a",)",
       "EOF while parsing a list at line 1 column 31"},
      {"force given as text", body_error<SignInReq>, R"({"username":"ada","pin":"1234","force":"yes"})",
       R"(force: invalid type: string "yes", expected a boolean at line 1 column 44)"},
      // A PIN of the wrong type is not echoed back.
      {"pin", body_error<SignInReq>, R"({"username":"ada","pin":4821})",
       "pin: invalid type: integer, expected a string at line 1 column 28"},
      // Faults of an object or list as a whole name that object or list.
      {"repeated member", body_error<GotoReq>, R"({"index":1,"index":2})",
       "duplicate field `index` at line 1 column 18"},
      {"unknown variant in the map form", body_error<StartReq>, R"({"subjects":[],"exam":{"x":null}})",
       "exam: unknown variant `x`, expected one of `jamb`, `waec`, `ai` at line 1 column 26"},
      {"array form too long", body_error<GotoReq>, "[1,2]", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.what;

  // A ReadError keeps its parts apart; display joins them as "path: message at line L column C".
  try {
    read_body<StartReq>(R"({"exam":"jamb","subjects":["Physics",5]})");
  } catch (const ReadError& e) {
    EXPECT_EQ(e.message(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(e.path(), "subjects[1]");
    EXPECT_EQ(e.line(), 1u);
    EXPECT_EQ(e.column(), 38u);
  }
}

TEST(JsonFormRead, ObjectAndArrayFormsAgree) {
  // Built positionally as surface, exam, subjects, year, withTheory.
  ExamConfig full{"learn", ExamKind::waec, {"English Language"}, "2023", true};
  EXPECT_EQ(from_text<ExamConfig>(R"(["learn","waec",["English Language"],"2023",true])"), full);
  // The object form accepts the members in any order and skips unknown members at any depth, even
  // a number as large as 1e300.
  EXPECT_EQ(
      from_text<ExamConfig>(
          R"({"extra":{"deep":[1,{"x":null}]},"withTheory":true,"year":"2023","subjects":["English Language"],)"
          R"("exam":"waec","surface":"learn","more":1e300})"),
      full);
  // The array form may stop where only defaulted members remain.
  ExamConfig short_cfg{"learn", ExamKind::waec, {"English Language"}, std::nullopt, false};
  // The array form stops after subjects, so year reads as none and withTheory as false; a null for
  // year reads the same way.
  EXPECT_EQ(from_text<ExamConfig>(R"(["learn","waec",["English Language"]])"), short_cfg);
  EXPECT_EQ(from_text<ExamConfig>(R"(["learn","waec",["English Language"],null])"), short_cfg);
  // The map form {"waec":null} of a variant reads the same as the string "waec".
  EXPECT_EQ(from_value<ExamConfig>(parse(R"(["learn",{"waec":null},["English Language"]])")), short_cfg);
}

TEST(JsonFormRead, IntegersAndNumbers) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> index;  // none: refused
  };
  // The int64 bounds are accepted and one past either end is refused; 2.0 and 1e3 are refused
  // because integers must be written without a fraction or an exponent.
  const Case ints[] = {{"0", 0},
                       {"-3", -3},
                       {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                       {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
                       {"2.0", std::nullopt},
                       {"1e3", std::nullopt},
                       {"9223372036854775808", std::nullopt},
                       {"-9223372036854775809", std::nullopt},
                       {"\"1\"", std::nullopt}};
  for (const auto& c : ints) {
    auto got = try_from_text<GotoReq>(std::string(R"({"index":)") + c.text + "}");
    if (c.index) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->index, *c.index) << c.text;
    } else {
      EXPECT_FALSE(got) << c.text;
    }
  }
  // Number members take any number, whole or not.
  EXPECT_EQ(from_text<Sample>(R"({"n":2,"maybe":null})").n, 2.0);
  // Even the u64 maximum is taken by a double member.
  EXPECT_EQ(from_text<Sample>(R"({"n":18446744073709551615,"maybe":-0.5})").maybe, -0.5);
  EXPECT_EQ(from_text<Sample>(R"({"n":1e3,"maybe":null})").n, 1000.0);
}

TEST(JsonFormRead, OptionalDefaultAndMapMembers) {
  // In a map member a repeated key is not an error: "a" keeps its later value, 3.
  Sample s = from_text<Sample>(R"({"n":1,"counts":{"a":1,"b":2,"a":3},"any":{"z":[true]}})");
  EXPECT_FALSE(s.maybe);  // optional: missing reads as absent in the object form
  EXPECT_EQ(s.counts, (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(s.any, parse(R"({"z":[true]})"));
  EXPECT_TRUE(s.kinds.empty());
  // The column is that of the closing quote of "x", character 24.
  EXPECT_EQ(text_error<Sample>(R"({"n":1,"counts":{"a":"x"}})"),
            R"(invalid type: string "x", expected i64 at line 1 column 24)");
  // Enum elements may mix the string form and the map form.
  EXPECT_EQ(from_text<Sample>(R"({"n":1,"kinds":["ai",{"jamb":null}]})").kinds,
            (std::vector<ExamKind>{ExamKind::ai, ExamKind::jamb}));
}

TEST(JsonFormWrite, RecordsInMemberOrderWithNulls) {
  // A record is written in member order, not sorted, and an empty year is written as null.
  ExamConfig cfg{"learn", ExamKind::waec, {"English Language"}, std::nullopt, false};
  std::string text = to_text(cfg);
  EXPECT_EQ(
      text,
      R"({"surface":"learn","exam":"waec","subjects":["English Language"],"year":null,"withTheory":false})");
  EXPECT_EQ(from_text<ExamConfig>(text), cfg);

  Sample s;
  // An infinity is written as null, as the expected text shows.
  s.n = std::numeric_limits<double>::infinity();
  s.counts = {{"b", 2}, {"a", 1}};
  // Generic values are sorted by member name at every depth in byte order, so "B" comes before "a"
  // and "é" comes last.
  s.any = parse(R"({"b":{"y":1,"x":2},"a":[{"d":0,"c":0}],"B":null,"é":1,"z":2})");
  s.port = 8080;
  EXPECT_EQ(
      to_text(s),
      R"({"n":null,"maybe":null,"counts":{"a":1,"b":2},"any":{"B":null,"a":[{"c":0,"d":0}],"b":{"x":2,"y":1},)"
      R"("z":2,"é":1},"port":8080,"kinds":[]})");
  // An infinity comes back as null, which a required number refuses.
  EXPECT_EQ(text_error<Sample>(to_text(s)), "invalid type: null, expected f64 at line 1 column 9");
  // Once note has a value it is written; while it was empty it was left out of the text above.
  s.note = "kept";
  EXPECT_NE(to_text(s).find(R"("note":"kept")"), std::string::npos);

  // The generic value of a record sorts its members, and writes the same way.
  Value v = to_value(cfg);
  EXPECT_EQ(
      to_text(v),
      R"({"exam":"waec","subjects":["English Language"],"surface":"learn","withTheory":false,"year":null})");
  EXPECT_TRUE(to_value(s)["n"].is_null());
}

TEST(JsonFormWrite, Numbers) {
  struct Case {
    double value;
    const char* text;
  };
  // Whole doubles keep ".0", and 1e15 is written in full while 1e16 switches to an exponent.
  // Values are written with the shortest digits that read back, as 0.1 shows, and NaN and both
  // infinities are written as null.
  const Case cases[] = {{1800, "1800.0"},
                        {2.5, "2.5"},
                        {0.1, "0.1"},
                        {-0.0, "-0.0"},
                        {0.0001, "0.0001"},
                        {1.5e-7, "1.5e-7"},
                        {123456.789, "123456.789"},
                        {1e15, "1000000000000000.0"},
                        {1e16, "1e16"},
                        {-2.5e300, "-2.5e300"},
                        {5e-324, "5e-324"},
                        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
                        {std::nan(""), "null"},
                        {-std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    std::string text = to_text(c.value);
    EXPECT_EQ(text, c.text);
    // Every finite value must read back to exactly the same double.
    if (std::isfinite(c.value)) EXPECT_EQ(from_text<double>(text), c.value) << text;
  }
  EXPECT_EQ(to_text(std::int64_t{-42}), "-42");
  // Parsed integers keep their integer form, even the u64 maximum, while 2.0 keeps its fraction.
  EXPECT_EQ(to_text(parse("[1,-1,2.0,18446744073709551615]")), "[1,-1,2.0,18446744073709551615]");
}

TEST(JsonFormWrite, TextEscapesAndUtf8) {
  std::string raw = std::string("q\"b\\s/\b\t\n\f\r") + '\x01' + '\x1f' + "\x7f" + "é€😀";
  EXPECT_EQ(to_text(raw),
            "\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f"
            "é€😀\"");
  EXPECT_EQ(from_text<std::string>(to_text(raw)), raw);
  // Bytes that are not UTF-8 become U+FFFD, so the output always reads back.
  std::string bad =
      "a\xff"
      "b\xc3"
      "\xed\xa0\x80";
  std::string text = to_text(bad);
  EXPECT_EQ(text,
            "\"a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");
  EXPECT_NO_THROW(parse(text));
  // Member names get the same replacement as string values.
  EXPECT_EQ(to_text(Value{{"k\xff", bad}}), "{\"k\xEF\xBF\xBD\":" + text + "}");
}

TEST(JsonFormWrite, DeepGenericValuesWriteWithoutRecursion) {
  // Wraps an empty array in 100001 levels; writing must not recurse, and the text is far past the
  // 128-level limit that parse enforces.
  Value v = Value::array();
  for (int i = 0; i < 100000; ++i) {
    Value outer = Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  std::string text = to_text(v);
  // Each level adds one opening and one closing bracket: 2 × 100001 characters.
  EXPECT_EQ(text.size(), 2u * 100001);
  EXPECT_EQ(text.substr(0, 3), "[[[");
}

}  // namespace
}  // namespace vellix::json_form
