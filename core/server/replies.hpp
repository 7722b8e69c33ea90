#pragma once
// The replies of the learner API: the two JSON error shapes that browsers
// read (a sign-in refusal, LearnerError, and the plain {code, error} reply)
// and the small builders every route uses for its answers.
//
// Both error shapes are built as generic JSON objects, so their members are
// written in ascending byte order of their names; every JSON reply is
// compact and carries "Content-Type: application/json".
//
// Thread-safety: plain functions over values.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "records/json_form.hpp"
#include "server/http_message.hpp"

namespace vellix::server {

// A refusal of learner sign-in. Absent optional fields are left out of the
// reply (never written as null).
struct LearnerError {
  std::string code;                          // "WRONG_PIN", "LOCKED", ...
  std::string message;                       // the sentence shown to the student
  std::optional<std::int64_t> triesLeft;     // WRONG_PIN only
  std::optional<std::string> lockedUntil;    // LOCKED only, RFC 3339 UTC
  std::optional<std::string> activeMachine;  // ACTIVE_ELSEWHERE only
  std::optional<std::string> activeSince;    // ACTIVE_ELSEWHERE only, RFC 3339 UTC

  bool operator==(const LearnerError&) const = default;
};

// A LearnerError with a fixed code and message and no optional fields.
LearnerError learner_error(std::string_view code, std::string_view message);
// The same with a message already formatted by the caller.
LearnerError learner_error_owned(std::string_view code, std::string message);

// Status by exact code: LOCKED 423, NO_SEAT 403, ACTIVE_ELSEWHERE and
// SEAT_CHANGING 409, TOO_MANY_TRIES 429, any other 401. Body: the record's
// present fields plus `error` (the message again).
Response learner_error_reply(LearnerError error);

// `status` with the body {"code": code, "error": message} and nothing else.
Response error_reply(unsigned status, std::string_view code, std::string message);
Response error_reply_str(unsigned status, std::string_view code, std::string_view message);

// The outermost text of a failure: its last added context, or its own
// message when none was added; never the chain of causes behind it.
std::string outermost_message(const std::exception& e);
std::string outermost_message(const std::exception_ptr& e);

// 500 "ERROR" with the failure's outermost message.
Response internal_error_reply(const std::exception& e);
Response internal_error_reply(const std::exception_ptr& e);
// 400 "BAD_REQUEST" with the failure's outermost message.
Response bad_request_reply(const std::exception& e);
Response bad_request_reply(const std::exception_ptr& e);

// A generic JSON value as a compact reply (objects with sorted members).
Response json_reply(const json_form::Value& value, unsigned status = 200);
// JSON text already written (a record's to_text) as a reply.
Response json_text_reply(std::string json, unsigned status = 200);
// Plain text, "text/plain; charset=utf-8".
Response text_reply(unsigned status, std::string text);
// A status with an empty body and no content type.
Response empty_reply(unsigned status);

}  // namespace vellix::server
