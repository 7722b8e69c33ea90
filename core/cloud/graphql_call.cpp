#include "cloud/graphql_call.hpp"

#include "cloud/http.hpp"

namespace vellix::cloud::detail {

GraphqlReply post_graphql(const CloudClient& client, std::string& body, bool long_client,
                          const std::atomic<bool>& stopping) {
  // An endpoint stored before such texts were refused leaves the computer
  // no request.
  if (std::optional<std::string> problem = endpoint_problem(client.endpoint)) {
    throw Error::format("Couldn't reach Vellix: the cloud address {}", *problem);
  }
  HttpRequest request;
  request.method = "POST";
  request.url = client.endpoint;
  request.body = std::move(body);
  request.content_type = "application/json";
  request.bearer = client.token;
  request.timeout = long_client ? client.http_long.timeout : client.http.timeout;
  request.cancel = client.cancel;
  HttpResult result = http_exchange(std::move(request), &stopping);
  if (result.cancelled_under_way) throw EndedUnderWay();
  if (result.cancelled) throw Error(kEndedBySignOut);

  if (result.status <= 0) {
    throw Error::format("Couldn't reach Vellix: {}", unreachable_reason(result.curl_code, result.curl_text));
  }
  if (!result.complete()) {
    throw Error::format("Vellix answered badly ({}): {}", records::http_status_text(result.status),
                        result.curl_text);
  }
  // Redirects are not followed: whatever sits at the other address is not
  // the endpoint the user chose.
  if (result.status >= 300 && result.status < 400) {
    throw Error::format("Vellix answered badly ({}): a redirect, which is not followed",
                        records::http_status_text(result.status));
  }
  return GraphqlReply{result.status, std::move(result.body)};
}

}  // namespace vellix::cloud::detail
