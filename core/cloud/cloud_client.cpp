#include "cloud/cloud_client.hpp"

namespace vellix::cloud {

CloudClient new_cloud_client(std::string endpoint, std::optional<Secret> token) {
  // The members' own defaults are the two time-outs.
  return CloudClient{std::move(endpoint), std::move(token)};
}

}  // namespace vellix::cloud
