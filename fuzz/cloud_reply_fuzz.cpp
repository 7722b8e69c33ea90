// Feeds raw bytes to the cloud reply interpretation (the GraphQL envelope and
// the records read from it) and to the check-in uploads built from stored
// columns. The first byte picks the HTTP status; the rest is the body. Every
// failure must be one of our errors; anything else (a crash, a sanitizer
// report, another exception type) is a fault. A body that reads as an
// envelope, or a column that reads as a configuration, holds no NUL byte,
// and fails with "trailing characters" once "\0x" is appended.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "records/check_in.hpp"
#include "records/correction.hpp"
#include "records/graphql.hpp"
#include "records/seat.hpp"
#include "records/session_view.hpp"

namespace {

using namespace vellix;
using namespace vellix::records;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// `read` has just accepted `text`: nothing may follow it.
template <class Read>
void nothing_after(std::string_view text, Read read) {
  check(std::memchr(text.data(), '\0', text.size()) == nullptr);
  std::string longer(text);
  longer += std::string_view("\0x", 2);
  try {
    read(longer);
    check(false);
  } catch (const json_form::ReadError& e) {
    check(e.message() == "trailing characters");
  } catch (const Error& e) {
    check(e.display().find(": trailing characters at line ") != std::string::npos);
  }
}

template <class T>
void interpret(int status, std::string_view body) {
  try {
    (void)interpret_reply<T>(status, body);
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr int kStatuses[] = {200, 200, 200, 400, 401, 404, 418, 500, 502, 503, 0, 999};
  const int status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  interpret<CheckInDto>(status, body);
  interpret<std::vector<PackInfoDto>>(status, body);
  interpret<std::optional<CentreDto>>(status, body);
  interpret<std::vector<SeatDto>>(status, body);
  interpret<bool>(status, body);

  bool envelope = false;
  try {
    (void)read_envelope(status, body);
    envelope = true;
  } catch (const Error&) {
  }
  if (envelope) nothing_after(body, [status](std::string_view t) { (void)read_envelope(status, t); });
  if (json_form::try_from_text<ExamConfig>(body))
    nothing_after(body, [](std::string_view t) { (void)read_config(t); });

  // The same bytes as every stored JSON column of a finished session.
  db::Session s;
  s.id = "fuzz";
  s.configJson = std::string(body);
  s.questionIdsJson = std::string(body);
  s.answersJson = std::string(body);
  s.typedJson = std::string(body);
  s.resultJson = std::string(body);
  s.startedAt = "2026-03-01T09:00:00.000Z";
  try {
    (void)json_form::to_text(result_upload(s));
  } catch (const Error&) {
  }
  return 0;
}
