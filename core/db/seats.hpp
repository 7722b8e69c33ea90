#pragma once
// Store operations on the Seat table: the centre's seats as the cloud lists
// them, plus what exists only on this computer (PIN hash, wrong-PIN count,
// lock time). The PIN reset and the sign-out reset run statements of their
// own elsewhere.
//
// Thread-safety: every function may be called from any task; each takes its
// own copies of its arguments.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.hpp"
#include "db/engine.hpp"
#include "db/schema.hpp"

namespace vellix::db {

// The seat with that id, or none.
awaitable<std::optional<Seat>> seat_by_id(Db db, std::string id);
// The same inside a read job that already holds a connection.
std::optional<Seat> read_seat_by_id(Connection& conn, const std::string& id);

// The seat a learner signs in to. `username` is what the learner typed,
// trimmed and lower-cased with to_lower_unicode by the caller.
//
// A seat whose username, with A-Z folded to a-z, equals `username` wins
// (the first such seat in insertion order). Only when there is none are both
// sides compared fully lower-cased (to_lower_unicode), so that "Émile" is
// found by "émile"; again the first such seat in insertion order wins.
// Seats without a username never match.
awaitable<std::optional<Seat>> seat_by_username(Db db, std::string username);

// Every seat, by ascending seat number.
awaitable<std::vector<Seat>> all_seats(Db db);

// Stores a seat's wrong-PIN count and lock end (NULL when absent). An unknown
// id changes nothing and is no error.
awaitable<void> set_pin_fails(Db db, std::string seatId, std::int64_t pinFails,
                              std::optional<std::string> pinLockedUntil);

// Whether a seat changes hands when its owner `username` / `studentId` is
// replaced by the new one: it has an owner (a username) now, and the two
// usernames differ after to_lower_unicode (a change of letter case alone is
// no change; a seat left without a username is one), or both student ids
// are present and differ. A seat that gains its first owner does not.
bool changes_hands(const std::optional<std::string>& username, const std::optional<std::string>& studentId,
                   const std::optional<std::string>& new_username,
                   const std::optional<std::string>& new_studentId);

// A seat that changed hands in upsert_seats, with its owner before.
struct Handover {
  std::string seatId;
  std::int64_t number = 0;  // the seat's new number
  std::string oldUsername;
  std::optional<std::string> oldFullName;
  std::optional<std::string> newUsername;  // none: the seat was left empty
  bool operator==(const Handover&) const = default;
};

// Inserts or updates the cloud-owned columns of each seat (number, owner
// columns, spellingJson; absent values stored as NULL) and stamps updatedAt
// with the clock's time, taken once per seat. pinHash, pinFails and
// pinLockedUntil of the given rows are ignored: a stored seat keeps its PIN
// state, a new one starts without a PIN, except a stored seat that changes
// hands (changes_hands of the stored and the given owner), whose pinHash,
// pinFails and pinLockedUntil are cleared and whose ownerEra is raised by
// one in the same transaction: the old owner's PIN must not open the seat
// for the new one, and her sign-ins and exams are of the era before. ownerEra
// of the given rows is ignored too. Gives those seats, in
// list order; each seat is compared with its row as it stands when its turn
// comes (after an earlier listing of it, too). One transaction: the first failing seat rolls the whole
// list back and is reported. An empty list is allowed. `clock` must outlive
// the call and be safe to read from the writer thread.
//
// `leave_out`, when given, is asked about each seat's id inside the same
// writer job, just before that seat's turn: a seat it answers true for is
// neither compared nor written (nor reported). It runs on the writer thread
// and must be safe there.
using SeatLeftOut = std::function<bool(const std::string& seat_id)>;
awaitable<std::vector<Handover>> upsert_seats(Db db, std::vector<Seat> seats,
                                              ClockPtr clock = system_clock_ptr(),
                                              SeatLeftOut leave_out = {});

// Sets the seat's spellingJson (NULL when none) and stamps updatedAt with the
// clock's time; no other column changes. Gives whether the seat exists (an
// unknown id changes nothing).
awaitable<bool> set_seat_spelling(Db db, std::string seatId, std::optional<std::string> spellingJson,
                                  ClockPtr clock = system_clock_ptr());

// set_seat_spelling, with `era` only while the seat's owner era is still
// `era`, asked in the same writer job: another era (the seat changed hands)
// or no such seat changes nothing.
enum class SeatWrite { written, no_seat, other_era };
awaitable<SeatWrite> set_seat_spelling_of_era(Db db, std::string seatId,
                                              std::optional<std::string> spellingJson,
                                              std::optional<std::int64_t> era,
                                              ClockPtr clock = system_clock_ptr());

// For each of `seatIds`, its number of finished sessions not yet uploaded
// (uploadedAt NULL); a seat with none is absent.
awaitable<std::unordered_map<std::string, std::int64_t>> unsent_results_by_seat(
    Db db, std::vector<std::string> seatIds);

}  // namespace vellix::db
