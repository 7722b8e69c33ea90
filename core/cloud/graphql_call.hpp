#pragma once
// The one way the program talks to the cloud: POST {query, variables} to the
// client's endpoint and read one record out of the GraphQL reply.
//
//   CloudClient client = co_await cloud_client(app);
//   auto packs = co_await graphql_call<std::vector<records::PackInfoDto>>(
//       client, catalogue_text, {{"d", app->device_id}}, false);
//
// Failures (the texts are shown to users as they are):
//   an endpoint that endpoint_problem Error "Couldn't reach Vellix: the cloud address {problem}",
//   refuses                           and nothing is sent
//   no final status line arrived      Error "Couldn't reach Vellix: {reason}" where reason is
//   (an interim 1xx is none)          "it took too long", "no internet connection" or curl's text
//   the client's cancel was raised    Error kEndedBySignOut (nothing sent when it was raised
//   (a sign-out)                      before the call began); EndedUnderWay, with that text,
//                                     when it ended the exchange under way
//   a failure after the status line   Error "Vellix answered badly ({status}): {curl's text}"
//   (a time-out while reading the body included), and a redirect (3xx), which is never followed
//   and the rest of the reply rule of records/graphql.hpp (answered badly, CloudError, sent no
//   data, unexpected answer).
//
// The call runs on the long-call pool of the calling coroutine's runtime, so
// it may wait up to the client's time-out without holding a store thread.
// The JSON reading of the reply happens there too.

#include <atomic>
#include <string>

#include "cloud/cloud_client.hpp"
#include "records/graphql.hpp"
#include "runtime/long_calls.hpp"

namespace vellix::cloud {

namespace detail {
struct GraphqlReply {
  int status = 0;
  std::string body;
};

// Blocking: posts `body` (then wipes it) and gives the status and the body
// of a complete reply that is not a redirect, or throws the transport texts
// above.
GraphqlReply post_graphql(const CloudClient& client, std::string& body, bool long_client,
                          const std::atomic<bool>& stopping);
}  // namespace detail

// Sends one operation. `query` is the finished operation text, `variables` an
// object (a null value is sent as {}), `long_client` picks http_long (240 s)
// over http (60 s). Gives the reply's record T (std::optional<R> takes null as
// none) or throws as listed above.
template <class T>
awaitable<T> graphql_call(CloudClient client, std::string query, json_form::Value variables,
                          bool long_client) {
  std::string body = records::graphql_request_text(query, std::move(variables));
  auto call = [client = std::move(client), body = std::move(body),
               long_client](const std::atomic<bool>& stopping) mutable -> T {
    detail::GraphqlReply reply = detail::post_graphql(client, body, long_client, stopping);
    return records::interpret_reply<T>(reply.status, reply.body);
  };
  co_return co_await run_long_call(std::move(call));
}

}  // namespace vellix::cloud
