/*
 * Implements the seat store calls: lookups, PIN counters, the bulk seat upsert that detects a
 * change of owner, the era-checked spelling write and a count of unsent results per seat.
 * upsert_seats works in one transaction. For each seat it compares the incoming owner with the
 * stored one through changes_hands before overwriting the row. It then clears the PIN and raises
 * ownerEra for each seat that changed hands.
 */
#include "db/seats.hpp"

#include "base/text.hpp"
#include "db/statement_util.hpp"

namespace vellix::db {

namespace {

// What SQLite's built-in lower() does: A-Z to a-z, every other byte as is.
std::string ascii_lower(std::string_view s) {
  // Bytes outside A-Z are kept as they are, so in UTF-8 "ÉMILE" becomes "Émile".
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// No row gives none. Taking a connection rather than a Db lets a caller run it together with other
// reads in one job.
std::optional<Seat> read_seat_by_id(Connection& conn, const std::string& id) {
  auto stmt = conn.prepare("SELECT * FROM Seat WHERE id = ?1");
  auto& q = *stmt;
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return map_seat_row(q);
}

awaitable<std::optional<Seat>> seat_by_id(Db db, std::string id) {
  auto query = [id = std::move(id)](Connection& conn) { return read_seat_by_id(conn, id); };
  co_return co_await db.read(std::move(query));
}

awaitable<std::optional<Seat>> seat_by_username(Db db, std::string username) {
  auto query = [username = std::move(username)](Connection& conn) -> std::optional<Seat> {
    // A centre has few seats, so they are compared here rather than with
    // SQLite's lower(), which folds A-Z only and so never finds a name with
    // another capital letter. The A-Z comparison still comes first, in
    // insertion (rowid) order, so that a name it finds gives the same seat as
    // "WHERE lower(username) = ?1 LIMIT 1" does.
    const std::string folded = to_lower_unicode(username);
    std::optional<Seat> unicode_match;
    auto stmt = conn.prepare("SELECT * FROM Seat ORDER BY rowid");
    auto& q = *stmt;
    const int col = q.getColumnIndex("username");
    while (q.executeStep()) {
      auto c = q.getColumn(col);
      if (c.isNull()) continue;
      const std::string stored = c.getString();
      // An A-Z match returns at once, even when an earlier row was already remembered as a
      // to_lower_unicode match. Among those matches, only the first in rowid order is kept.
      if (ascii_lower(stored) == username) return map_seat_row(q);
      if (!unicode_match && to_lower_unicode(stored) == folded) unicode_match = map_seat_row(q);
    }
    return unicode_match;
  };
  co_return co_await db.read(std::move(query));
}

awaitable<std::vector<Seat>> all_seats(Db db) {
  auto query = [](Connection& conn) {
    auto stmt = conn.prepare("SELECT * FROM Seat ORDER BY number ASC");
    auto& q = *stmt;
    std::vector<Seat> out;
    while (q.executeStep()) out.push_back(map_seat_row(q));
    return out;
  };
  co_return co_await db.read(std::move(query));
}

awaitable<void> set_pin_fails(Db db, std::string seatId, std::int64_t pinFails,
                              std::optional<std::string> pinLockedUntil) {
  auto job = [seatId = std::move(seatId), pinFails,
              pinLockedUntil = std::move(pinLockedUntil)](Connection& conn) {
    // A missing seat id changes no row and reports no error.
    auto stmt = conn.prepare("UPDATE Seat SET pinFails = ?2, pinLockedUntil = ?3 WHERE id = ?1");
    auto& q = *stmt;
    q.bind(1, seatId);
    q.bind(2, static_cast<int64_t>(pinFails));
    bind_opt(q, 3, pinLockedUntil);
    q.exec();
  };
  co_await db.write(std::move(job));
}

// No stored owner means a first assignment and never a handover. Otherwise, a new name that is
// absent or differs after to_lower_unicode is a handover. The same name counts only when both
// student ids are present and differ: "ada"/s1 to "ada"/s2 gives true, but "ada"/s1 to "ada" with
// no id gives false.
bool changes_hands(const std::optional<std::string>& username, const std::optional<std::string>& studentId,
                   const std::optional<std::string>& new_username,
                   const std::optional<std::string>& new_studentId) {
  if (!username) return false;
  if (!new_username || to_lower_unicode(*username) != to_lower_unicode(*new_username)) return true;
  return studentId && new_studentId && *studentId != *new_studentId;
}

awaitable<std::vector<Handover>> upsert_seats(Db db, std::vector<Seat> seats, ClockPtr clock,
                                              SeatLeftOut leave_out) {
  auto job = [seats = std::move(seats), clock = std::move(clock),
              leave_out = std::move(leave_out)](Connection& conn) {
    std::vector<Handover> handed;
    in_transaction(conn, [&] {
      // The three statements are prepared once per job and reset for each seat.
      auto owner_stmt = conn.prepare("SELECT username, studentId, fullName FROM Seat WHERE id = ?1");
      auto clear_stmt = conn.prepare(
          "UPDATE Seat SET pinHash = NULL, pinFails = 0, pinLockedUntil = NULL, ownerEra = "
          "ownerEra + 1 WHERE id = ?1");
      auto stmt = conn.prepare(
          "INSERT INTO Seat (id, number, studentId, username, fullName, className, assignedAt, "
          "assignedBy, spellingJson, updatedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
          "ON CONFLICT(id) DO UPDATE SET number = excluded.number, studentId = "
          "excluded.studentId, username = excluded.username, fullName = excluded.fullName, "
          "className = excluded.className, assignedAt = excluded.assignedAt, assignedBy = "
          "excluded.assignedBy, spellingJson = excluded.spellingJson, updatedAt = "
          "excluded.updatedAt");
      auto& owner = *owner_stmt;
      auto& clear = *clear_stmt;
      auto& q = *stmt;
      for (const Seat& s : seats) {
        // A seat the callback leaves out is neither written nor reported; a seat with no stored
        // row is new and never a handover.
        if (leave_out && leave_out(s.id)) continue;
        std::optional<Handover> handover;
        owner.reset();
        owner.bind(1, s.id);
        if (owner.executeStep()) {
          std::optional<std::string> username = opt_text_column(owner, 0);
          std::optional<std::string> studentId = opt_text_column(owner, 1);
          if (changes_hands(username, studentId, s.username, s.studentId)) {
            handover = Handover{.seatId = s.id,
                                .number = s.number,
                                .oldUsername = std::move(*username),
                                .oldFullName = opt_text_column(owner, 2),
                                .newUsername = s.username};
          }
        }
        // The upsert never touches pinHash, pinFails, pinLockedUntil or ownerEra, so a seat that
        // stays with its owner keeps its PIN state and era.
        q.reset();
        q.bind(1, s.id);
        q.bind(2, static_cast<int64_t>(s.number));
        bind_opt(q, 3, s.studentId);
        bind_opt(q, 4, s.username);
        bind_opt(q, 5, s.fullName);
        bind_opt(q, 6, s.className);
        bind_opt(q, 7, s.assignedAt);
        bind_opt(q, 8, s.assignedBy);
        bind_opt(q, 9, s.spellingJson);
        // The clock is read once per seat, so seats of one call may get different updatedAt
        // values.
        q.bind(10, format_store_time(clock->now()));
        q.exec();
        // The clear runs after the upsert in the same transaction. The new owner starts with no
        // PIN, no failures, no lock and an era one higher, while sessions stamped with the old era
        // stay tied to the old owner.
        if (handover) {
          clear.reset();
          clear.bind(1, s.id);
          clear.exec();
          handed.push_back(std::move(*handover));
        }
      }
    });
    // If in_transaction throws, the exception leaves the job and no handover list is returned.
    return handed;
  };
  co_return co_await db.write(std::move(job));
}

awaitable<bool> set_seat_spelling(Db db, std::string seatId, std::optional<std::string> spellingJson,
                                  ClockPtr clock) {
  const SeatWrite written = co_await set_seat_spelling_of_era(
      std::move(db), std::move(seatId), std::move(spellingJson), std::nullopt, std::move(clock));
  // With no era the era test always passes, so false means no seat has that id.
  co_return written == SeatWrite::written;
}

awaitable<SeatWrite> set_seat_spelling_of_era(Db db, std::string seatId,
                                              std::optional<std::string> spellingJson,
                                              std::optional<std::int64_t> era, ClockPtr clock) {
  auto job = [seatId = std::move(seatId), spellingJson = std::move(spellingJson), era,
              clock = std::move(clock)](Connection& conn) {
    auto stmt = conn.prepare(
        "UPDATE Seat SET spellingJson = ?2, updatedAt = ?3 WHERE id = ?1 AND (?4 IS NULL OR ownerEra = ?4)");
    auto& q = *stmt;
    q.bind(1, seatId);
    bind_opt(q, 2, spellingJson);
    q.bind(3, format_store_time(clock->now()));
    if (era) {
      q.bind(4, static_cast<int64_t>(*era));
    } else {
      // bind with no value binds NULL, which makes the ?4 IS NULL test pass for any era.
      q.bind(4);
    }
    // exec returns the number of changed rows. On zero, a second query tells a missing seat from
    // one whose era differs; for example, era 2 asked of a seat now at era 3 gives other_era.
    if (q.exec() > 0) return SeatWrite::written;
    auto exists = conn.prepare("SELECT 1 FROM Seat WHERE id = ?1");
    exists->bind(1, seatId);
    return exists->executeStep() ? SeatWrite::other_era : SeatWrite::no_seat;
  };
  co_return co_await db.write(std::move(job));
}

awaitable<std::unordered_map<std::string, std::int64_t>> unsent_results_by_seat(
    Db db, std::vector<std::string> seatIds) {
  auto query = [seatIds = std::move(seatIds)](Connection& conn) {
    std::unordered_map<std::string, std::int64_t> counts;
    auto stmt = conn.prepare(
        "SELECT COUNT(*) FROM Session WHERE seatId = ?1 AND status <> 'in_progress' AND uploadedAt IS NULL");
    auto& q = *stmt;
    for (const std::string& id : seatIds) {
      q.reset();
      q.bind(1, id);
      if (q.executeStep()) {
        const std::int64_t n = q.getColumn(0).getInt64();
        // Zero counts are left out, so an id missing from the map has none; a repeated id is
        // counted again and stored over itself.
        if (n > 0) counts[id] = n;
      }
    }
    return counts;
  };
  co_return co_await db.read(std::move(query));
}

}  // namespace vellix::db
