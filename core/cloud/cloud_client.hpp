#pragma once
// The cloud client: built afresh for every use from the endpoint and the
// session token held at that moment, and dropped when the operation ends, so
// a sign-in or sign-out during a call does not change that call.
//
// Every exchange with the cloud is one graphql_call (cloud/graphql_call.hpp)
// on a CloudClient; the operations themselves are in cloud/operations.hpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/secret.hpp"

namespace vellix::cloud {

inline constexpr std::chrono::milliseconds kHttpTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kHttpLongTimeout = std::chrono::seconds(240);

// What work ended by a sign-out (or a centre stop) answers: a call to the
// cloud under way, or work that waited and then found the account gone.
inline constexpr char kEndedBySignOut[] =
    "You were signed out while this was under way, so nothing was saved.";

// What work ended by a sign-out answers when its request had already gone
// to Vellix (the cancel ended the wait for the reply, not Vellix's work).
inline constexpr char kEndedBySignOutAfterSending[] =
    "You were signed out while this was under way. Vellix may have recorded it: check the seats after "
    "signing in again.";

// The failure of a call a sign-out ended while its request was under way
// (kEndedBySignOut): the request may have reached Vellix. Found with
// Error::find for the callers that say so.
class EndedUnderWay : public Error {
 public:
  EndedUnderWay() : Error(kEndedBySignOut) {}
};

// kEndedBySignOutAfterSending as work throws it once its request has gone
// to Vellix, a type of its own so that callers can find it under context.
class EndedAfterSending : public Error {
 public:
  EndedAfterSending() : Error(kEndedBySignOutAfterSending) {}
};

// What a sign-out raises so that calls to the cloud under way end and it
// waits for none of them: a view, taken when a client or transfer is made,
// of a state shared with the App. Raised while a raise is in force, for good
// when the view was taken while one was in force, and for good once a raise
// has come since the view was taken (a sign-out may be over before a call
// notices). A default one is never raised.
class CallCancel {
 public:
  struct State {
    std::atomic<int> in_force{0};          // raises not yet lowered
    std::atomic<std::uint64_t> raised{0};  // raises ever made
    void raise() {
      in_force.fetch_add(1);
      raised.fetch_add(1);
    }
    void lower() { in_force.fetch_sub(1); }
  };

  CallCancel() = default;
  explicit CallCancel(std::shared_ptr<const State> state)
      : state_(std::move(state)),
        seen_(state_ ? state_->raised.load() : 0),
        born_raised_(state_ && state_->in_force.load() > 0) {}

  bool raised() const {
    return state_ && (born_raised_ || state_->in_force.load() > 0 || state_->raised.load() != seen_);
  }

 private:
  std::shared_ptr<const State> state_;
  std::uint64_t seen_ = 0;
  bool born_raised_ = false;
};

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
  // Every call of this client ends, as a failure with kEndedBySignOut, once
  // this is raised (before it starts, or within about a second under way).
  CallCancel cancel;
};

// The client for `endpoint` and `token` with the 60 s and 240 s time-outs,
// ended by `cancel`. Cannot fail. Tests shorten the time-outs by setting the
// two members.
CloudClient new_cloud_client(std::string endpoint, std::optional<Secret> token, CallCancel cancel = {});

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
