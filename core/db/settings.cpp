/*
 * Reads, writes and deletes rows of the key-value Setting table. read_setting and write_setting
 * run the SQL on a connection the caller already holds. get_setting and set_setting wrap them in
 * lambdas that own their key and value, and hand those lambdas to the Db read pool or writer;
 * remove_setting runs its delete the same way. read_api_endpoint builds on get_setting and falls
 * back to the built-in endpoint.
 */
#include "db/settings.hpp"

#include <SQLiteCpp/Statement.h>

#include "base/log.hpp"

namespace vellix::db {

std::optional<std::string> read_setting(Connection& conn, const std::string& key) {
  auto stmt = conn.prepare("SELECT value FROM Setting WHERE key = ?1");
  auto& q = *stmt;
  q.bind(1, key);
  // A key with no row gives no step result, so absence comes back as none rather than an empty
  // string.
  if (!q.executeStep()) return std::nullopt;
  return q.getColumn(0).getString();
}

awaitable<std::optional<std::string>> get_setting(Db db, std::string key) {
  // The key is captured by value, so the query holds its own copy whichever connection later runs
  // it.
  auto query = [key = std::move(key)](Connection& conn) { return read_setting(conn, key); };
  co_return co_await db.read(std::move(query));
}

void write_setting(Connection& conn, const std::string& key, const std::string& value) {
  // The upsert keeps one row per key: writing an existing key replaces its value instead of
  // failing on the conflict.
  auto stmt = conn.prepare(
      "INSERT INTO Setting (key, value) VALUES (?1, ?2) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  auto& q = *stmt;
  q.bind(1, key);
  q.bind(2, value);
  q.exec();
}

awaitable<void> set_setting(Db db, std::string key, std::string value) {
  auto job = [key = std::move(key), value = std::move(value)](Connection& conn) {
    write_setting(conn, key, value);
  };
  co_await db.write(std::move(job));
}

awaitable<void> remove_setting(Db db, std::string key) {
  auto job = [key = std::move(key)](Connection& conn) {
    auto stmt = conn.prepare("DELETE FROM Setting WHERE key = ?1");
    auto& q = *stmt;
    q.bind(1, key);
    q.exec();
  };
  co_await db.write(std::move(job));
}

std::string_view default_api_endpoint() { return VELLIX_CLOUD_ENDPOINT; }

awaitable<std::string> read_api_endpoint(Db db) {
  std::optional<std::string> stored;
  // The failure is only recorded here, so a missing key and a failed read end in the same fallback
  // below.
  bool failed = false;
  try {
    stored = co_await get_setting(db, setting::kApiEndpoint);
  } catch (const std::exception& e) {
    failed = true;
    log::debug("vellix_core::db", "apiEndpoint unreadable, using the built-in endpoint: {}", error_chain(e));
  }
  // An empty stored string is returned as it is; only absence or a read error selects the built-in
  // endpoint.
  if (failed || !stored) co_return std::string(default_api_endpoint());
  co_return std::move(*stored);
}

}  // namespace vellix::db
