#include "db/seats.hpp"

#include "base/text.hpp"
#include "db/statement_util.hpp"

namespace vellix::db {

namespace {

// What SQLite's built-in lower() does: A-Z to a-z, every other byte as is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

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
    auto stmt = conn.prepare("UPDATE Seat SET pinFails = ?2, pinLockedUntil = ?3 WHERE id = ?1");
    auto& q = *stmt;
    q.bind(1, seatId);
    q.bind(2, static_cast<int64_t>(pinFails));
    bind_opt(q, 3, pinLockedUntil);
    q.exec();
  };
  co_await db.write(std::move(job));
}

awaitable<void> upsert_seats(Db db, std::vector<Seat> seats, ClockPtr clock) {
  auto job = [seats = std::move(seats), clock = std::move(clock)](Connection& conn) {
    in_transaction(conn, [&] {
      auto stmt = conn.prepare(
          "INSERT INTO Seat (id, number, studentId, username, fullName, className, assignedAt, "
          "assignedBy, spellingJson, updatedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
          "ON CONFLICT(id) DO UPDATE SET number = excluded.number, studentId = "
          "excluded.studentId, username = excluded.username, fullName = excluded.fullName, "
          "className = excluded.className, assignedAt = excluded.assignedAt, assignedBy = "
          "excluded.assignedBy, spellingJson = excluded.spellingJson, updatedAt = "
          "excluded.updatedAt");
      auto& q = *stmt;
      for (const Seat& s : seats) {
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
        q.bind(10, format_store_time(clock->now()));
        q.exec();
      }
    });
  };
  co_await db.write(std::move(job));
}

}  // namespace vellix::db
