#pragma once
// The GraphQL request body sent to the cloud and the reply envelope that
// comes back, with the one rule that turns a reply into the operation's
// record or a failure. Everything here is pure: no network, no state, safe
// from any thread; any byte string given as a reply body gives a record or
// an error, never anything worse.
//
//   Value vars = {{"d", device_id}, {"p", pack_id}};
//   std::string body = graphql_request_text(kPackQuery, vars);
//   ... POST body, get (status, reply bytes) ...
//   PackDto pack = interpret_reply<PackDto>(status, reply);
//
// Failures of interpret_reply, in the order they are tested:
//   the body does not read as an envelope   Error "Vellix answered badly ({status}): {reading error}"
//   `errors` has an entry                   cloud::CloudError from the first entry
//   no `data` (missing or null)             Error "Vellix sent no data ({status})"
//   the payload does not read as T          Error "Vellix sent an unexpected answer: {reading error}"
// where {status} is "502 Bad Gateway" (see http_status_text). The HTTP status
// itself is never a failure: a 500 carrying a good envelope gives its payload.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud_error.hpp"
#include "records/json_form.hpp"

namespace vellix::records {

using json_form::Value;

// One entry of the reply's `errors`. Of `extensions` only a text `code` is
// ever looked at; the rest is kept as it came.
struct GqlError {
  std::string message;
  std::optional<Value> extensions;

  bool operator==(const GqlError&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("GqlError", required("message", &GqlError::message),
                  optional("extensions", &GqlError::extensions));
  }
};

// The reply envelope. A null member reads the same as a missing one.
struct GqlResponse {
  std::optional<Value> data;
  std::optional<std::vector<GqlError>> errors;

  bool operator==(const GqlResponse&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("GqlResponse", optional("data", &GqlResponse::data),
                  optional("errors", &GqlResponse::errors));
  }
};

// {"query": query, "variables": variables} as a generic value. A null
// `variables` is sent as an empty object: every request carries an object.
Value graphql_request(std::string_view query, Value variables = Value::object());

// The request body as compact text. Members of every object inside it
// (the variables and the records in them) come out sorted by name.
std::string graphql_request_text(std::string_view query, Value variables = Value::object());

// "200 OK", "502 Bad Gateway"; "599 <unknown status code>" for a number
// without a standard reason phrase.
std::string http_status_text(int status);

// The cloud error made from an error entry: code = extensions.code when
// `extensions` is an object whose `code` is a string, else "ERROR";
// extra = extensions, or null.
cloud::CloudError cloud_error_from(const GqlError& entry);

// Reads the reply body as an envelope; throws "Vellix answered badly ...".
GqlResponse read_envelope(int status, std::string_view body);

// The value to read the operation's record from: throws the first error
// entry as a CloudError, or "Vellix sent no data ..."; otherwise `data`'s
// only member when it is an object of exactly one member, else `data` whole.
Value take_payload(int status, GqlResponse envelope);

// An Error "Vellix sent an unexpected answer: {}" for a payload reading error.
Error unexpected_answer(const json_form::ReadError& e);

// Reads the payload as T (T may be std::optional<R> where null means none).
template <class T>
T read_payload(const Value& payload) {
  try {
    return json_form::from_value<T>(payload);
  } catch (const json_form::ReadError& e) {
    throw unexpected_answer(e);
  }
}

// The whole reply rule: HTTP status and body bytes to the record T, or the
// failures listed at the top of this header.
template <class T>
T interpret_reply(int status, std::string_view body) {
  Value payload = take_payload(status, read_envelope(status, body));
  return read_payload<T>(payload);
}

}  // namespace vellix::records
