// Feeds raw bytes to the record readers. Besides crashes and sanitizer
// reports it checks three promises of the JSON forms:
//   - a record that reads writes text that reads back to the same record;
//   - a record read from text reads the same from the parsed generic value;
//   - written generic values read back unchanged and write the same again.
// Any other exception than a reading error is a fault too.

#include <cstddef>
#include <cstdint>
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

template <class T>
void round_trip(const T& v) {
  check(from_text<T>(to_text(v)) == v);
}

template <class T>
void body(std::string_view text) {
  try {
    round_trip(read_body<T>(text));
  } catch (const ReadError&) {
  }
}

template <class T>
void both_ways(std::string_view text, const Value* value) {
  std::optional<T> from_text_form;
  try {
    from_text_form = from_text<T>(text);
  } catch (const ReadError&) {
  }
  if (from_text_form) round_trip(*from_text_form);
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
