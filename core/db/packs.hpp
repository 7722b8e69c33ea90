#pragma once
// Store operations on the Pack, Question, RemoteExam, Activity and UsageLog
// tables. Pack download and removal write Pack and Question with statements
// of their own; appending to the usage log lives with the usage log.
//
// Thread-safety: every function may be called from any task; each takes its
// own copies of its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "db/engine.hpp"
#include "db/schema.hpp"

namespace vellix::db {

// ---- packs and questions -----------------------------------------------------

// One pack of the cloud catalogue, as far as the store keeps it.
struct CatalogueEntry {
  std::string packId;
  std::string exam;
  std::string subject;
  std::string version;
  std::int64_t questions = 0;
  std::string years;
  std::int64_t sizeBytes = 0;
};

// The pack with that id, or none.
awaitable<std::optional<Pack>> get_pack(Db db, std::string id);

// Every pack, by exam kind text, then subject.
awaitable<std::vector<Pack>> all_packs(Db db);

// Every question of a pack, by examYear text, then kind, then the order in
// which they were stored. This is the pack's question order.
awaitable<std::vector<Question>> pack_questions(Db db, std::string packId);

// Records the catalogue in one transaction. A known pack gets only its years
// and latest version, count and size refreshed (what a download stored is
// kept); an unknown one is added as not downloaded (empty version, counts 0,
// no key). Packs missing from the list stay. The first failing entry rolls
// the whole list back and is reported. An empty list is allowed.
awaitable<void> save_catalogue(Db db, std::vector<CatalogueEntry> entries);

// ---- remote exams -----------------------------------------------------------

// One exam of the account written elsewhere: its id, its time (which orders
// the past results) and its record's JSON text.
struct RemoteExamEntry {
  std::string id;
  std::string at;
  std::string json;
};

// The JSON texts of at most `limit` remote exams, newest `at` first.
awaitable<std::vector<std::string>> remote_exams(Db db, std::int64_t limit);

// The JSON text of one remote exam, or none.
awaitable<std::optional<std::string>> get_remote_exam(Db db, std::string id);

// Inserts or replaces (at, json, updatedAt) each entry, in one transaction;
// every row of the call gets the same updatedAt (the clock's time, taken
// once). The first failing entry rolls the whole list back and is reported.
// `clock` must outlive the call and be safe to read from the writer thread.
awaitable<void> upsert_remote_exams(Db db, std::vector<RemoteExamEntry> entries,
                                    ClockPtr clock = system_clock_ptr());

// ---- activity ---------------------------------------------------------------

struct ActivityLine {
  std::string at;
  std::string text;
  bool operator==(const ActivityLine&) const = default;
};

// Appends a line stamped with the clock's time, then keeps only the newest
// 200 lines. When only the trimming fails, the line stays and the error is
// reported; the next append trims. `clock` must outlive the call and be safe
// to read from the writer thread.
awaitable<void> add_activity(Db db, std::string text, ClockPtr clock = system_clock_ptr());

// At most `limit` lines, newest first.
awaitable<std::vector<ActivityLine>> recent_activity(Db db, std::int64_t limit);

// ---- usage log --------------------------------------------------------------

// A usage-log entry as it is read for upload (every column but `acked`).
struct UsageRow {
  std::int64_t seq = 0;
  std::string at;
  std::string kind;
  std::optional<std::string> seatId;
  std::optional<std::string> data;
  std::string prevHash;
  std::string hash;
  bool operator==(const UsageRow&) const = default;
};

// Entries not yet acknowledged, by ascending seq, at most `limit`.
awaitable<std::vector<UsageRow>> unacked_usage(Db db, std::int64_t limit);

// Number of entries not yet acknowledged.
awaitable<std::int64_t> count_unacked_usage(Db db);

// Marks every unacknowledged entry with seq <= `seq` as acknowledged.
awaitable<void> ack_usage(Db db, std::int64_t seq);

}  // namespace vellix::db
