/*
 * Builds and stores the usage log's hash chain. append_with reads the newest row for the next seq
 * and previous hash, stamps the entry, hashes it with usage_hash and inserts it. The two
 * append_usage_record forms differ only in how statements are prepared. append_usage runs the
 * Connection form as one job on the store's writer, so each append's read and insert stay
 * together.
 */
#include "usage/usage_log.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "crypto/hash.hpp"
#include "records/json_form.hpp"

namespace vellix::usage {

std::string usage_hash(std::int64_t seq, std::string_view at, std::string_view kind,
                       const std::optional<std::string>& seat_id, const std::optional<std::string>& data,
                       std::string_view prev_hash) {
  // Fields are joined with '|' in a fixed order, and an absent seat or data gives an empty field.
  // For example, seq 3 with no seat hashes "3|{at}|{kind}||{data}|{prev}", so absent and empty
  // text hash alike.
  return sha256_hex(
      fmt::format("{}|{}|{}|{}|{}|{}", seq, at, kind, seat_id.value_or(""), data.value_or(""), prev_hash));
}

// Written by the record layer's writer: compact, members sorted, and never
// failing (text that is not valid UTF-8 comes out with U+FFFD).
std::string usage_data(const nlohmann::json& members) { return json_form::to_text(members); }

namespace {

constexpr const char* kLastEntry = "SELECT seq, hash FROM UsageLog ORDER BY seq DESC LIMIT 1";
constexpr const char* kInsertEntry =
    "INSERT INTO UsageLog (seq, at, kind, seatId, data, prevHash, hash, acked) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)";

// `prepare(sql)` gives something that dereferences to a SQLite::Statement.
template <class Prepare>
UsageEntry append_with(Prepare prepare, std::string_view kind, const std::optional<std::string>& seat_id,
                       const std::optional<std::string>& data, const Clock& clock) {
  UsageEntry e;
  e.seq = 1;
  try {
    auto stmt = prepare(kLastEntry);
    auto& last = *stmt;
    if (last.executeStep()) {
      // With the newest row at seq 7 and hash h7, the new entry takes seq 8 and prevHash h7. On an
      // empty table executeStep is false, and seq stays 1.
      e.seq = last.getColumn(0).getInt64() + 1;
      e.prevHash = last.getColumn(1).getString();
    }
  } catch (const std::exception&) {
    // Written as the first entry; with older entries present the insert
    // then fails on the duplicate key and that error is reported.
    e.seq = 1;
    e.prevHash.clear();
  }
  e.at = format_store_time(clock.now());
  e.kind = std::string(kind);
  e.seatId = seat_id;
  e.data = data;
  e.hash = usage_hash(e.seq, e.at, e.kind, e.seatId, e.data, e.prevHash);

  auto stmt = prepare(kInsertEntry);
  auto& ins = *stmt;
  ins.bind(1, e.seq);
  ins.bind(2, e.at);
  ins.bind(3, e.kind);
  if (e.seatId) {
    ins.bind(4, *e.seatId);
  } else {
    // bind with only an index stores NULL, so an absent seat or data is NULL in the row even
    // though the hash used empty text there.
    ins.bind(4);
  }
  if (e.data) {
    ins.bind(5, *e.data);
  } else {
    ins.bind(5);
  }
  ins.bind(6, e.prevHash);
  ins.bind(7, e.hash);
  ins.exec();
  return e;
}

}  // namespace

UsageEntry append_usage_record(db::Connection& conn, std::string_view kind,
                               const std::optional<std::string>& seat_id,
                               const std::optional<std::string>& data, const Clock& clock) {
  return append_with([&](const char* sql) { return conn.prepare(sql); }, kind, seat_id, data, clock);
}

UsageEntry append_usage_record(SQLite::Database& conn, std::string_view kind,
                               const std::optional<std::string>& seat_id,
                               const std::optional<std::string>& data, const Clock& clock) {
  // Each call builds a fresh statement owned by a unique_ptr, which satisfies append_with's need
  // for something that dereferences to a Statement.
  return append_with([&](const char* sql) { return std::make_unique<SQLite::Statement>(conn, sql); }, kind,
                     seat_id, data, clock);
}

awaitable<UsageEntry> append_usage(db::Db db, std::string kind, std::optional<std::string> seat_id,
                                   std::optional<std::string> data, ClockPtr clock) {
  // kind, seat and data are moved into the job, so it owns its own copies when the writer runs it
  // later.
  auto job = [kind = std::move(kind), seat_id = std::move(seat_id), data = std::move(data),
              clock = std::move(clock)](db::Connection& conn) {
    return append_usage_record(conn, kind, seat_id, data, *clock);
  };
  co_return co_await db.write(std::move(job));
}

}  // namespace vellix::usage
