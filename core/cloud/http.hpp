#pragma once
// One blocking HTTP exchange over libcurl, for the cloud calls, the online
// probe and picture downloads. A fresh easy handle per exchange, so nothing
// (connections, cookies, TLS sessions) carries over from one to the next.
//
// Every exchange:
//   - speaks http and https only, also on redirects, and never follows a
//     redirect (a 3xx is handed back like any other reply);
//   - verifies TLS peers and host names against the system's roots;
//   - has one whole-request time-out (connecting included, up to the last
//     byte of the body) and no other;
//   - sends no user agent and no header of its own ("Expect: 100-continue"
//     is switched off so a large body is not held back for a second);
//   - never prints anything: no verbose mode, no logging of the body. The
//     bearer token is a Secret and is only ever copied into the header.
//
// Thread-safety: http_exchange may run on any number of threads at once once
// http_global_init has run. It blocks for up to the time-out: run it on the
// long-call pool (runtime/long_calls.hpp), never on an async worker.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/secret.hpp"
#include "cloud/cloud_client.hpp"

namespace vellix::cloud {

// Sets up libcurl (and its TLS library) for the process. Call it in main
// before any other thread starts; calls after the first do nothing.
void http_global_init();

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::string body;              // sent with POST
  std::string content_type;      // sent with a POST body when not empty
  std::optional<Secret> bearer;  // "Authorization: Bearer {}" when present
  std::chrono::milliseconds timeout{60000};
  // A reply body beyond this many bytes ends the exchange (as a failure
  // after the status line).
  std::size_t max_body = std::size_t{64} << 20;
  // Once raised, the exchange ends within about a second (or does not
  // start) as a failure with `cancelled` set.
  CallCancel cancel;
};

// What came back. A failure after the final status line arrived keeps the
// status (and the headers and the part of the body read so far). Interim
// replies (1xx) are not replies: when only those came, status is 0.
struct HttpResult {
  int curl_code = 0;                                         // 0 (CURLE_OK): the whole reply arrived
  std::string curl_text;                                     // curl's description of a failure
  int status = 0;                                            // 0 when no final status line arrived
  std::vector<std::pair<std::string, std::string>> headers;  // of the final reply, as received
  std::string body;
  bool cancelled = false;  // ended by the request's `cancel`
  // Ended by the cancel once the exchange had begun (the request may have
  // reached the server), not before it began (nothing was sent).
  bool cancelled_under_way = false;

  bool complete() const { return curl_code == 0; }
  // The first header of that name (ASCII case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  bool timed_out() const;
};

// Runs one exchange. `stopping`, when given, ends the exchange within about
// a second once it is set (the result is then a failure). Never throws for
// network or reply trouble. A request that libcurl refuses to take (an
// address past its length limit) is a failure with nothing sent: curl_code
// says why and curl_text names the option. A failure to make a curl handle
// ends the process ("http client"), as it only happens when memory runs out.
HttpResult http_exchange(HttpRequest request, const std::atomic<bool>* stopping = nullptr);

// The reason shown in "Couldn't reach Vellix: {}" for an exchange that got no
// final status line: "it took too long" for a time-out; "no internet connection"
// when the name did not resolve, the connection failed or TLS could not be
// set up (an untrusted certificate included); otherwise curl's own text.
std::string unreachable_reason(int curl_code, std::string_view curl_text);

}  // namespace vellix::cloud
