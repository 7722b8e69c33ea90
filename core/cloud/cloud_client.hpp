#pragma once
// The cloud client: built afresh for every use from the endpoint and the
// session token held at that moment, and dropped when the operation ends, so
// a sign-in or sign-out during a call does not change that call.
//
// Every exchange with the cloud is one graphql_call (cloud/graphql_call.hpp)
// on a CloudClient; the operations themselves are in cloud/operations.hpp.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace vellix::cloud {

inline constexpr std::chrono::milliseconds kHttpTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kHttpLongTimeout = std::chrono::seconds(240);

// The settings of one kind of HTTP exchange: only a whole-request time-out,
// from the start of the request (connecting included) until the reply body
// has been read completely.
struct HttpClient {
  std::chrono::milliseconds timeout = kHttpTimeout;
};

struct CloudClient {
  std::string endpoint;         // every operation is posted here, as given
  std::optional<Secret> token;  // no Authorization header without one
  HttpClient http{kHttpTimeout};
  HttpClient http_long{kHttpLongTimeout};  // check-in, pack, seat assignment, corrections
};

// The client for `endpoint` and `token` with the 60 s and 240 s time-outs.
// Cannot fail. Tests shorten the time-outs by setting the two members.
CloudClient new_cloud_client(std::string endpoint, std::optional<Secret> token);

// The longest endpoint the program will use, in bytes.
inline constexpr std::size_t kMaxEndpointBytes = 2048;

// Why `endpoint` cannot be the cloud endpoint, as the end of a sentence
// ("does not begin with http:// or https://", "is longer than 2048 bytes"),
// or none when it can: it begins with http:// or https:// (the scheme in any
// case) and has at most kMaxEndpointBytes bytes. Nothing else is checked
// here; libcurl refuses the rest when the endpoint is used.
std::optional<std::string> endpoint_problem(std::string_view endpoint);

// The endpoint is read with db::read_api_endpoint (the setting `apiEndpoint`,
// or the built-in endpoint when it is absent or unreadable); cloud_client in
// state/app.hpp builds the client of the App.

}  // namespace vellix::cloud
