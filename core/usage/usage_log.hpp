#pragma once
// The usage log: an append-only, hash-chained record (table UsageLog) of
// what the cloud service is to know about. Each entry's hash covers its own
// fields and the previous entry's hash:
//
//   hash = sha256_hex("{seq}|{at}|{kind}|{seatId}|{data}|{prevHash}")
//
// with an absent seatId or data written as the empty text, and an empty
// prevHash for the first entry (seq 1).

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "db/engine.hpp"
#include "db/packs.hpp"
#include "runtime/runtime.hpp"

namespace vellix::usage {

// The usage kinds (the complete list).
inline constexpr std::string_view kSessionStart = "session_start";
inline constexpr std::string_view kSessionSubmit = "session_submit";
inline constexpr std::string_view kSessionAutoSubmit = "session_auto_submit";
inline constexpr std::string_view kSessionEndedByAdmin = "session_ended_by_admin";
inline constexpr std::string_view kSignIn = "sign_in";
inline constexpr std::string_view kSignOut = "sign_out";
inline constexpr std::string_view kPinLocked = "pin_locked";
inline constexpr std::string_view kPinReset = "pin_reset";
inline constexpr std::string_view kSeatAssigned = "seat_assigned";
inline constexpr std::string_view kCentreActivated = "centre_activated";

// One UsageLog row (without its acknowledgement flag), as the store reads it.
using UsageEntry = db::UsageRow;

std::string usage_hash(std::int64_t seq, std::string_view at, std::string_view kind,
                       const std::optional<std::string>& seat_id, const std::optional<std::string>& data,
                       std::string_view prev_hash);

// The `data` text of an entry: `members` (a JSON object) as compact text
// with its members in ascending order of their names.
std::string usage_data(const nlohmann::json& members);

// The writer job: reads the last entry, computes the next one (seq and
// prevHash from the last entry; seq 1 and an empty prevHash when there is
// none, or when that read fails), stamps it with `clock`'s time and inserts
// it. Throws the store's error when the insert fails (nothing is written).
// Runs on the writer connection (inside a writer job); the Connection form
// reuses the connection's prepared statements.
UsageEntry append_usage_record(db::Connection& conn, std::string_view kind,
                               const std::optional<std::string>& seat_id,
                               const std::optional<std::string>& data, const Clock& clock);
UsageEntry append_usage_record(SQLite::Database& conn, std::string_view kind,
                               const std::optional<std::string>& seat_id,
                               const std::optional<std::string>& data, const Clock& clock);

// Appends one entry through the store's writer. Appends from many tasks at
// once are strictly ordered into one chain. `clock` must outlive the call.
awaitable<UsageEntry> append_usage(db::Db db, std::string kind, std::optional<std::string> seat_id,
                                   std::optional<std::string> data, ClockPtr clock = system_clock_ptr());

}  // namespace vellix::usage
