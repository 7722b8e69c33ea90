/*
 * Builds the server's HTTP responses. JSON bodies go through one helper that sets the JSON content
 * type, and error replies are small JSON objects holding a code and a message. Failures captured
 * as exceptions become 500 or 400 error replies that carry the thrown object's what() text. The
 * learner refusal maps its code to a status before it writes its fields.
 */
#include "server/replies.hpp"

namespace vellix::server {

namespace {
constexpr char kJson[] = "application/json";

// Every JSON reply, whether a generic value or text already written, passes through here, so the
// content type is set in one place.
Response with_json_body(unsigned status, std::string body) {
  Response res;
  res.status = status;
  res.set_header("Content-Type", kJson);
  res.body = std::move(body);
  return res;
}
}  // namespace

LearnerError learner_error(std::string_view code, std::string_view message) {
  return LearnerError{.code = std::string(code), .message = std::string(message)};
}

LearnerError learner_error_owned(std::string_view code, std::string message) {
  return LearnerError{.code = std::string(code), .message = std::move(message)};
}

Response learner_error_reply(LearnerError error) {
  // 401 is the fallback for any code not listed, for example WRONG_PIN or NO_PIN.
  unsigned status = 401;
  if (error.code == "LOCKED")
    status = 423;
  else if (error.code == "NO_SEAT")
    status = 403;
  else if (error.code == "ACTIVE_ELSEWHERE" || error.code == "SEAT_CHANGING")
    status = 409;
  else if (error.code == "TOO_MANY_TRIES")
    status = 429;

  json_form::Value body = json_form::Value::object();
  body["code"] = std::move(error.code);
  // The message is copied into error before it is moved into message; moving first would leave
  // error holding a moved-from string.
  body["error"] = error.message;
  body["message"] = std::move(error.message);
  // Presence, not value, decides here: a triesLeft of 0 is still written.
  if (error.triesLeft) body["triesLeft"] = *error.triesLeft;
  if (error.lockedUntil) body["lockedUntil"] = std::move(*error.lockedUntil);
  if (error.activeMachine) body["activeMachine"] = std::move(*error.activeMachine);
  if (error.activeSince) body["activeSince"] = std::move(*error.activeSince);
  return json_reply(body, status);
}

Response error_reply(unsigned status, std::string_view code, std::string message) {
  json_form::Value body = json_form::Value::object();
  body["code"] = std::string(code);
  body["error"] = std::move(message);
  return json_reply(body, status);
}

Response error_reply_str(unsigned status, std::string_view code, std::string_view message) {
  return error_reply(status, code, std::string(message));
}

std::string outermost_message(const std::exception& e) { return e.what(); }

std::string outermost_message(const std::exception_ptr& e) {
  // A null pointer and a thrown object not derived from std::exception both give the same fixed
  // text.
  if (!e) return "unknown error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

Response internal_error_reply(const std::exception& e) {
  return error_reply(500, "ERROR", outermost_message(e));
}
Response internal_error_reply(const std::exception_ptr& e) {
  return error_reply(500, "ERROR", outermost_message(e));
}
Response bad_request_reply(const std::exception& e) {
  return error_reply(400, "BAD_REQUEST", outermost_message(e));
}
Response bad_request_reply(const std::exception_ptr& e) {
  return error_reply(400, "BAD_REQUEST", outermost_message(e));
}

Response json_reply(const json_form::Value& value, unsigned status) {
  return with_json_body(status, json_form::to_text(value));
}

Response json_text_reply(std::string json, unsigned status) {
  return with_json_body(status, std::move(json));
}

Response text_reply(unsigned status, std::string text) {
  Response res;
  res.status = status;
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(text);
  return res;
}

// Unlike the other builders, this one sets no Content-Type header.
Response empty_reply(unsigned status) {
  Response res;
  res.status = status;
  return res;
}

}  // namespace vellix::server
