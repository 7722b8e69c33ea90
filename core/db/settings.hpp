#pragma once
// Settings: every piece of configuration and small persistent state, one
// text value per key in the Setting table.

#include <optional>
#include <string>
#include <string_view>

#include "db/engine.hpp"
#include "records/json_form.hpp"

namespace vellix::db {

// Every key the program uses.
namespace setting {
inline constexpr char kMode[] = "mode";                        // "personal" or "centre"
inline constexpr char kSetupDone[] = "setupDone";              // flag
inline constexpr char kMe[] = "me";                            // JSON of records::Me
inline constexpr char kCentre[] = "centre";                    // JSON of the stored centre
inline constexpr char kCloudToken[] = "cloudToken";            // Base64 of the sealed token
inline constexpr char kLastCheckInAt[] = "lastCheckInAt";      // RFC 3339
inline constexpr char kLastOnlineAt[] = "lastOnlineAt";        // RFC 3339
inline constexpr char kApiEndpoint[] = "apiEndpoint";          // cloud endpoint URL, trimmed
inline constexpr char kAdminPinHash[] = "adminPinHash";        // PHC string
inline constexpr char kLockOn[] = "lockOn";                    // flag
inline constexpr char kUnlockFails[] = "unlockFails";          // wrong admin PINs in a row, decimal
inline constexpr char kUnlockWaitUntil[] = "unlockWaitUntil";  // RFC 3339: no unlock try before
inline constexpr char kTheme[] = "theme";                      // kept across sign-out; unused

inline constexpr char kFlagOn[] = "1";
inline constexpr char kFlagOff[] = "0";
}  // namespace setting

// The value of `key`, or none when no row has that key. A read on the pool.
awaitable<std::optional<std::string>> get_setting(Db db, std::string key);
// The same inside a read job that already holds a connection.
std::optional<std::string> read_setting(Connection& conn, const std::string& key);

// Inserts `key` or replaces its value. A writer job.
awaitable<void> set_setting(Db db, std::string key, std::string value);
// The same inside a writer job that already holds the writer connection.
void write_setting(Connection& conn, const std::string& key, const std::string& value);

// Deletes the row of `key` (nothing when there is none). A writer job.
awaitable<void> remove_setting(Db db, std::string key);

// A flag counts as set only when its value is exactly "1".
inline bool flag_is_set(const std::optional<std::string>& value) {
  return value && *value == setting::kFlagOn;
}

// The stored record of type T, or none when the key is absent or its value
// does not read as T. A failing store read is thrown.
template <class T>
awaitable<std::optional<T>> get_json_setting(Db db, std::string key) {
  std::optional<std::string> text = co_await get_setting(db, std::move(key));
  if (!text) co_return std::nullopt;
  co_return json_form::try_from_text<T>(*text);
}

// Stores the record's compact JSON form under `key`.
template <class T>
awaitable<void> set_json_setting(Db db, std::string key, T record) {
  std::string text = json_form::to_text(record);
  co_await set_setting(db, std::move(key), std::move(text));
}

// The cloud endpoint built into this program.
std::string_view default_api_endpoint();

// The stored apiEndpoint as it is (an empty value included), or the built-in
// endpoint when the key is absent or cannot be read. Never fails.
awaitable<std::string> read_api_endpoint(Db db);

}  // namespace vellix::db
