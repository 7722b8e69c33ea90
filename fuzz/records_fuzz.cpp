// Feeds raw bytes to the record readers. Besides crashes and sanitizer
// reports it checks these promises of the JSON forms:
//   - a record that reads writes text that reads back to the same record;
//   - a record read from text reads the same from the parsed generic value;
//   - written generic values read back unchanged and write the same again;
//   - text that reads holds no NUL byte and ends (blanks aside) with the last
//     byte of a value, and fails with "trailing characters" at the right
//     place once "\0x" or "x" is appended, whichever reader is used.
// Any other exception than a reading error is a fault too.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "records/account.hpp"
#include "records/exam_config.hpp"
#include "records/json_form.hpp"

namespace {

using namespace vellix::json_form;
using namespace vellix::records;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// `text` has just been read by `read`: nothing but a value and blanks.
template <class Read>
void only_a_value(std::string_view text, Read read) {
  check(std::memchr(text.data(), '\0', text.size()) == nullptr);
  std::size_t end = text.size();
  while (end > 0 && is_blank(text[end - 1])) --end;
  check(end > 0 && std::strchr("}]\"0123456789el", text[end - 1]) != nullptr);

  // Whatever follows must be refused, at its first byte.
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  for (std::string_view tail : {std::string_view("\0x", 2), std::string_view("x")}) {
    std::string longer(text);
    longer += tail;
    try {
      read(longer);
      check(false);
    } catch (const ReadError& e) {
      check(e.message() == "trailing characters");
      check(e.line() == line && e.column() == text.size() - line_start + 1);
    }
  }
}

template <class T>
void round_trip(const T& v) {
  check(from_text<T>(to_text(v)) == v);
}

template <class T>
void body(std::string_view text) {
  std::optional<T> read;
  try {
    read = read_body<T>(text);
  } catch (const ReadError&) {
  }
  if (!read) return;
  round_trip(*read);
  only_a_value(text, [](std::string_view t) { read_body<T>(t); });
}

template <class T>
void both_ways(std::string_view text, const Value* value) {
  std::optional<T> from_text_form;
  try {
    from_text_form = from_text<T>(text);
  } catch (const ReadError&) {
  }
  if (from_text_form) {
    round_trip(*from_text_form);
    only_a_value(text, [](std::string_view t) { from_text<T>(t); });
    check(try_from_text<T>(std::string(text) + '\0').has_value() == false);
  }
  if (!value) return;
  try {
    T v = from_value<T>(*value);
    if (from_text_form) check(v == *from_text_form);
  } catch (const ReadError&) {
    check(!from_text_form);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  body<StartReq>(text);
  body<GotoReq>(text);
  body<AnswerReq>(text);
  body<SignInReq>(text);

  std::optional<Value> value;
  try {
    value = parse(text);
  } catch (const ReadError&) {
  }
  if (value) {
    only_a_value(text, [](std::string_view t) { parse(t); });
    check(from_text<Value>(text) == *value);
    std::string once = to_text(*value);
    Value again = parse(once);
    check(again == *value);
    check(to_text(again) == once);
  }
  const Value* v = value ? &*value : nullptr;
  both_ways<ExamConfig>(text, v);
  both_ways<Me>(text, v);
  both_ways<UsernameCheckDto>(text, v);
  both_ways<std::map<std::string, std::int64_t>>(text, v);
  both_ways<std::vector<std::string>>(text, v);
  if (v) {
    try {
      from_value<Auth>(*v);
    } catch (const ReadError&) {
    }
  }
  return 0;
}
