#include "cloud/cloud_client.hpp"

namespace vellix::cloud {

CloudClient new_cloud_client(std::string endpoint, std::optional<Secret> token) {
  CloudClient client;
  client.endpoint = std::move(endpoint);
  client.token = std::move(token);
  client.http = HttpClient{kHttpTimeout};
  client.http_long = HttpClient{kHttpLongTimeout};
  return client;
}

}  // namespace vellix::cloud
