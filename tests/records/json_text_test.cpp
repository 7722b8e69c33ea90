// Reading JSON text: hostile bytes (NUL, the parser's own phrases inside
// strings, signs after numbers, very long texts), what a read keeps of the
// text, and that every entry point applies the same text rules.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "records/account.hpp"
#include "records/exam_config.hpp"
#include "records/graphql.hpp"
#include "records/json_form.hpp"
#include "records/session_view.hpp"

namespace vellix::json_form {
namespace {

using namespace std::string_literals;
using records::AnswerReq;
using records::ExamConfig;
using records::ExamKind;
using records::GotoReq;
using records::SignInReq;
using records::StartReq;

// The error text of one entry point, or "(read)".
using Reader = std::string (*)(std::string_view);

template <class F>
std::string error_of(F&& f) {
  try {
    f();
    return "(read)";
  } catch (const Error& e) {
    return e.display();
  }
}

std::string via_from_text(std::string_view t) {
  return error_of([&] { from_text<GotoReq>(t); });
}
std::string via_read_body(std::string_view t) {
  return error_of([&] { read_body<GotoReq>(t); });
}
std::string via_try_from_text(std::string_view t) { return try_from_text<GotoReq>(t) ? "(read)" : "(none)"; }
std::string via_parse(std::string_view t) {
  return error_of([&] { parse(t); });
}
std::string via_generic(std::string_view t) {
  return error_of([&] { from_text<Value>(t); });
}
std::string via_stored_column(std::string_view t) {
  return error_of([&] { records::read_question_ids(t); });
}
std::string via_cloud_reply(std::string_view t) {
  return error_of([&] { records::interpret_reply<Value>(200, t); });
}

TEST(JsonText, NothingButBlanksAfterTheValueNotEvenBehindANulByte) {
  // The JSON parser takes a NUL byte for the end of the input; text after the
  // value must not hide behind one.
  struct Case {
    const char* what;
    Reader read;
    std::string text;
    std::string expected;
  };
  const std::string body = R"({"index":1})";
  const std::string list = R"(["a","b"])";
  const Case cases[] = {
      {"record", via_from_text, body + "\0garbage"s, "trailing characters at line 1 column 12"},
      {"request body", via_read_body, body + "\0garbage"s, "trailing characters at line 1 column 12"},
      {"record or none", via_try_from_text, body + "\0garbage"s, "(none)"},
      {"generic value", via_parse, body + "\0garbage"s, "trailing characters at line 1 column 12"},
      {"generic value from text", via_generic, body + "\0garbage"s,
       "trailing characters at line 1 column 12"},
      {"stored column", via_stored_column, list + "\0x"s, "trailing characters at line 1 column 10"},
      {"cloud reply", via_cloud_reply, R"({"data":{"x":1}})" + "\0<html>"s,
       "Vellix answered badly (200 OK): trailing characters at line 1 column 17"},
      {"a NUL alone after the value", via_read_body, body + "\0"s, "trailing characters at line 1 column 12"},
      {"after blanks, on a later line", via_read_body, body + " \n\t\0"s,
       "trailing characters at line 2 column 2"},
      {"after a number", via_parse, "5\0"s, "trailing characters at line 1 column 2"},
      {"blanks are fine", via_read_body, body + " \t\r\n", "(read)"},
      // Elsewhere a NUL is an unexpected byte like any other.
      {"before the value", via_parse, "\0{}"s, "expected value at line 1 column 1"},
      {"alone", via_parse, "\0"s, "expected value at line 1 column 1"},
      {"in a list", via_parse, "[1,\0]"s, "expected value at line 1 column 4"},
      {"as a member name", via_parse, "{\0}"s, "key must be a string at line 1 column 2"},
      {"inside a string", via_read_body, "{\"index\":\"a\0b\"}"s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.what;
}

TEST(JsonText, SyntaxErrorWordingDoesNotDependOnTheTextsOwnWords) {
  // The parser's message quotes the token it stopped on; strings holding its
  // phrases must not change the wording.
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {R"("abc invalid string: control character)", "EOF while parsing a string at line 1 column 38"},
      {R"(["; last read: 'x' while parsing object key - invalid literal)",
       "EOF while parsing a string at line 1 column 61"},
      {R"("key must be a string)", "EOF while parsing a string at line 1 column 21"},
      {R"("invalid string: control character \q")", "invalid escape at line 1 column 37"},
      {R"({"a":"invalid string: surrogate\u)", "invalid escape at line 1 column 33"},
      {R"(["while parsing object key", x])", "expected value at line 1 column 30"},
      {R"({"unexpected end of input": x})", "expected value at line 1 column 29"},
      {R"({"a" "while parsing object separator"})", "expected `:` at line 1 column 37"},
      {R"(["\ud800 invalid number"])", "lone surrogate in hex escape at line 1 column 9"},
      {R"(["x"] "unexpected end of input)", "trailing characters at line 1 column 7"},
      {"[\"unexpected ']'\" 1]", "expected `,` or `]` at line 1 column 19"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(via_parse(c.text), c.expected) << c.text;
    EXPECT_EQ(error_of([&] { read_body<StartReq>(c.text); }), c.expected) << c.text;
  }
}

TEST(JsonText, NumbersEndWhereTheNumberGrammarSays) {
  struct Case {
    Reader read;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {via_parse, "5-x", "trailing characters at line 1 column 2"},
      {via_parse, "5+1", "trailing characters at line 1 column 2"},
      {via_parse, "0-1", "trailing characters at line 1 column 2"},
      {via_parse, "-0-", "trailing characters at line 1 column 3"},
      {via_parse, "1.5e3-", "trailing characters at line 1 column 6"},
      {via_parse, "1e+5+", "trailing characters at line 1 column 5"},
      {via_parse, "1E5E", "trailing characters at line 1 column 4"},
      {via_parse, "0.5.", "trailing characters at line 1 column 4"},
      {via_parse, "12 -3", "trailing characters at line 1 column 4"},
      {via_generic, "5-x", "trailing characters at line 1 column 2"},
      {via_read_body, R"({"index":1}-)", "trailing characters at line 1 column 12"},
      // Faults of a number inside a record point at its last byte.
      {via_read_body, R"({"index":-5e1})",
       "index: invalid type: floating point `-50.0`, expected i64 at line 1 column 13"},
      {via_read_body, R"({"index":2.50 })",
       "index: invalid type: floating point `2.5`, expected i64 at line 1 column 13"},
      {via_read_body, "[1E-1\n]", "[0]: invalid type: floating point `0.1`, expected i64 at line 1 column 5"},
      {via_read_body, R"({"index":"3"})",
       R"(index: invalid type: string "3", expected i64 at line 1 column 12)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.expected) << c.text;

  // A number of the array form that follows others, and one at the very end.
  EXPECT_EQ(error_of([] { read_body<AnswerReq>(R"(["q",1,null,-0.0])"); }),
            "[3]: invalid type: floating point `-0.0`, expected i64 at line 1 column 16");
  EXPECT_EQ(from_text<std::int64_t>("-12"), -12);
}

// How many nodes and pooled bytes reading `text` as T keeps.
template <class T>
std::pair<std::size_t, std::size_t> kept(std::string_view text) {
  detail::Tree tree = detail::parse_tree(text, detail::shape_of<T>());
  EXPECT_FALSE(tree.error) << text;
  return {tree.nodes.size(), tree.pool.size()};
}

std::string repeat(std::string_view item, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += item;
  }
  return out;
}

TEST(JsonText, ReadingKeepsOnlyWhatTheTargetLooksAt) {
  const std::size_t n = 20000;
  const std::string numbers = "[" + repeat("7", n) + "]";
  const std::string members = "{" + repeat(R"("k\n":[1,{"x":"\u00e9"}])", n) + "}";
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  struct Case {
    const char* what;
    std::string text;
    std::size_t nodes;
  };
  // Root object, username, pin (and force): nothing of what the record skips,
  // and only the node of a container given where text is wanted.
  const Case sign_in[] = {
      {"unknown member: array", R"({"username":"ada","pin":"4821","x":)" + numbers + "}", 3},
      {"unknown member: object", R"({"x":)" + members + R"(,"username":"ada","pin":"4821"})", 3},
      {"unknown members", "{" + repeat(R"("u":[[]])", n) + R"(,"username":"ada","pin":"1","force":true})", 4},
      {"pin as an array", R"({"username":"ada","pin":)" + numbers + "}", 3},
      {"username as an object", R"({"username":)" + members + R"(,"pin":"1"})", 3},
      {"deep nesting", R"({"username":"ada","pin":"4821","x":[)" + repeat(deep, 200) + "]}", 3},
      {"array form with extra elements", R"(["ada","4821",true,)" + repeat(deep, 200) + "]", 5},
  };
  for (const auto& c : sign_in) {
    auto [nodes, pooled] = kept<SignInReq>(c.text);
    EXPECT_EQ(nodes, c.nodes) << c.what;
    EXPECT_EQ(pooled, 0u) << c.what;
  }

  // An enumeration keeps only its first member; lists and maps keep their
  // elements; a generic value keeps everything.
  EXPECT_EQ(kept<ExamKind>("{" + repeat(R"("waec":[1,2])", n) + "}").first, 2u);
  EXPECT_EQ(kept<std::vector<std::int64_t>>(numbers).first, n + 1);
  using ValueMap = std::map<std::string, Value>;
  EXPECT_EQ(kept<ValueMap>(R"({"a":[1,[2]],"b":{"c":null}})").first, 7u);
  EXPECT_EQ(kept<Value>(members).first, 1 + 4 * n);
  // Only strings with escapes are copied (decoded); the rest are read from
  // the text in place.
  EXPECT_EQ(kept<Value>(R"(["plain","a\nb",{"k\u0065y":"v"}])").second, std::string("a\nbkey").size());
}

TEST(JsonText, WhatIsKeptReadsLikeTheWholeValue) {
  // Escaped member names match record members; a repeated member is found
  // even when spelt differently; long decoded strings read whole.
  EXPECT_EQ(from_text<GotoReq>(R"({"\u0069ndex":5,"x":{"index":6}})").index, 5);
  EXPECT_EQ(error_of([] { read_body<GotoReq>(R"({"index":1,"\u0069ndex":2})"); }),
            "duplicate field `index` at line 1 column 23");
  const std::string long_text(10000, 'x');
  EXPECT_EQ(from_text<SignInReq>(R"({"pin":"1","username":"\t)" + long_text + R"("})").username,
            "\t" + long_text);
  using TextMap = std::map<std::string, std::string>;
  EXPECT_EQ(from_text<TextMap>(R"({"a\nb":"\"","":"\u20ac"})"), (TextMap{{"a\nb", "\""}, {"", "€"}}));

  // A generic member holds the whole value, however it was written.
  const std::string any =
      R"({"b":[1,-2,2.5,18446744073709551615,true,null,"\ud83d\ude00"],"a\u0000":{"a":{}},"a":0})";
  struct Holder {
    Value v;
    std::vector<Value> list;
    static constexpr auto json_record() {
      return record("Holder", required("v", &Holder::v), required("list", &Holder::list));
    }
  };
  Holder h = from_text<Holder>(R"({"list":[)" + any + "," + any + R"(],"v":)" + any + "}");
  EXPECT_EQ(h.v, parse(any));
  ASSERT_EQ(h.list.size(), 2u);
  EXPECT_EQ(h.list[1], parse(any));
  EXPECT_EQ(from_text<Value>(any), parse(any));

  // Nested as deep as allowed, both ways.
  std::string deep;
  for (int i = 0; i < 64; ++i) deep += R"({"a":[)";
  deep += "null";
  for (int i = 0; i < 64; ++i) deep += "]}";
  Value generic = parse(deep);
  EXPECT_EQ(from_text<Value>(deep), generic);
  EXPECT_EQ(to_text(generic), deep);

  // A container where a scalar is wanted: its size still counts.
  EXPECT_EQ(error_of([] { read_body<ExamConfig>(R"({"surface":"me","exam":{"waec":null,"ai":[1,2]}})"); }),
            "exam: invalid value: map, expected map with a single key at line 1 column 47");
  EXPECT_EQ(error_of([] { read_body<SignInReq>(R"({"username":[["a"],2],"pin":"1"})"); }),
            "username: invalid type: sequence, expected a string at line 1 column 13");
}

TEST(JsonText, TextsTooLongForOffsetsAreRefusedWithoutBeingRead) {
  // Address space only: the pages are never touched.
  const std::size_t size = detail::kMaxTextSize + 1;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::string_view huge(static_cast<const char*>(p), size);
  const std::string expected = "text too long: 4294967281 bytes, expected at most 4294967280";
  EXPECT_EQ(via_read_body(huge), expected);
  EXPECT_EQ(via_parse(huge), expected);
  EXPECT_EQ(via_try_from_text(huge), "(none)");
  munmap(p, size);
}

}  // namespace
}  // namespace vellix::json_form
