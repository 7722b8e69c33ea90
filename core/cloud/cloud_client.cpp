#include "cloud/cloud_client.hpp"

namespace vellix::cloud {

CloudClient new_cloud_client(std::string endpoint, std::optional<std::string> token) {
  return CloudClient{std::move(endpoint), std::move(token)};
}

}  // namespace vellix::cloud
