/*
 * Builds the CloudClient value from its parts and checks whether an endpoint can be used, testing
 * only its scheme and its length.
 */
#include "cloud/cloud_client.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace vellix::cloud {

CloudClient new_cloud_client(std::string endpoint, std::optional<Secret> token, CallCancel cancel) {
  // The members' own defaults are the two time-outs.
  CloudClient client;
  client.endpoint = std::move(endpoint);
  client.token = std::move(token);
  client.cancel = std::move(cancel);
  return client;
}

std::optional<std::string> endpoint_problem(std::string_view endpoint) {
  auto begins = [endpoint](std::string_view scheme) {
    return endpoint.size() >= scheme.size() && iequals(endpoint.substr(0, scheme.size()), scheme);
  };
  if (!begins("http://") && !begins("https://")) return std::string("does not begin with http:// or https://");
  if (endpoint.size() > kMaxEndpointBytes) return fmt::format("is longer than {} bytes", kMaxEndpointBytes);
  return std::nullopt;
}

}  // namespace vellix::cloud
