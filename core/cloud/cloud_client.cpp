#include "cloud/cloud_client.hpp"

#include <SQLiteCpp/Statement.h>

#include "base/log.hpp"

namespace vellix::cloud {

CloudClient new_cloud_client(std::string endpoint, std::optional<std::string> token) {
  return CloudClient{std::move(endpoint), std::move(token)};
}

awaitable<std::string> read_api_endpoint(db::Db& db) {
  std::optional<std::string> stored;
  try {
    auto query = [](SQLite::Database& conn) -> std::optional<std::string> {
      SQLite::Statement q(conn, "SELECT value FROM Setting WHERE key = ?1");
      q.bind(1, "apiEndpoint");
      if (!q.executeStep()) return std::nullopt;
      return q.getColumn(0).getString();
    };
    stored = co_await db.read(std::move(query));
  } catch (const std::exception& e) {
    log::warn("vellix_core::sync", "reading apiEndpoint: {}", error_chain(e));
  }
  if (stored) co_return *stored;
  co_return std::string(kDefaultEndpoint);
}

}  // namespace vellix::cloud
