#pragma once
// The cloud client as the core sees it: built afresh for every use from the
// endpoint and the session token, and handed to the cloud calls. The core
// reads none of its members.

#include <optional>
#include <string>
#include <string_view>

#include "db/engine.hpp"
#include "runtime/runtime.hpp"

namespace vellix::cloud {

// The endpoint built into this build (a release build sets it).
inline constexpr std::string_view kDefaultEndpoint = VELLIX_CLOUD_ENDPOINT;

struct CloudClient {
  std::string endpoint;
  std::optional<std::string> token;  // no Authorization header without one
};

CloudClient new_cloud_client(std::string endpoint, std::optional<std::string> token);

// The setting `apiEndpoint` as stored (an empty value included), or the
// built-in endpoint when it is absent or cannot be read. Never fails.
awaitable<std::string> read_api_endpoint(db::Db& db);

}  // namespace vellix::cloud
