#pragma once
// The cloud client as the core sees it: built afresh for every use from the
// endpoint and the session token, and handed to the cloud calls. The core
// reads none of its members.

#include <optional>
#include <string>
#include <string_view>

#include "db/settings.hpp"

namespace vellix::cloud {

struct CloudClient {
  std::string endpoint;
  std::optional<std::string> token;  // no Authorization header without one
};

CloudClient new_cloud_client(std::string endpoint, std::optional<std::string> token);

// The endpoint is read with db::read_api_endpoint (the setting `apiEndpoint`,
// or the built-in endpoint when it is absent or unreadable).

}  // namespace vellix::cloud
