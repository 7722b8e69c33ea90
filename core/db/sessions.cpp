/*
 * Implements the Session store operations, each as a lambda handed to Db::read (a pooled
 * connection) or Db::write (the writer thread), with its arguments moved into the lambda so it
 * owns them when it runs. Statement texts are either built once into function-local statics from
 * the shared column list, or assembled per call from fixed pieces with numbered parameters and
 * then bound in the same order. Tenure filtering is split into two steps that must stay in step:
 * add_tenure_filter writes the SQL and bind_tenure binds its values. The owner-now joins against
 * Seat apply the same era and name-fold rule that of_tenure applies in memory.
 */
#include "db/sessions.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "db/statement_util.hpp"

namespace vellix::db {

namespace {

// Statement templates take the session column list in place of {}. The
// texts are built once: they are also the statement cache's keys.
std::string with_columns(std::string_view sql_template) {
  // fmt::runtime defers the format-string check to run time because the template is a runtime
  // string_view; a malformed template throws fmt::format_error here, on the first call that builds
  // it.
  return fmt::format(fmt::runtime(sql_template), kSessionColumns);
}

// The local static is built on the first call, and C++ guarantees only one thread builds it; the
// returned reference stays valid for the program's life.
const std::string& select_by_id() {
  static const std::string sql = with_columns("SELECT {} FROM Session WHERE id = ?1");
  return sql;
}
const std::string& select_unsent() {
  // Oldest submission first, so an upload batch sends results in the order they were handed in;
  // `limit` bounds the batch size.
  static const std::string sql = with_columns(
      "SELECT {} FROM Session WHERE status <> 'in_progress' AND uploadedAt IS NULL ORDER BY submittedAt ASC "
      "LIMIT ?1");
  return sql;
}
// The 21 placeholders follow the order of kSessionColumns, and insert_session binds them by those
// positions, so the column list, this text and the binds must change together.
const std::string& insert_row() {
  static const std::string sql = with_columns(
      "INSERT INTO Session ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
      "?16, "
      "?17, ?18, ?19, ?20, ?21)");
  return sql;
}

// Appends the tenure's filter (fixed pieces and parameter numbers only)
// after parameter `n`, and gives the number of the last one.
int add_tenure_filter(std::string& sql, int n, const std::optional<Tenure>& tenure) {
  // Without a tenure nothing is appended and `n` comes back unchanged. Example: n = 2 with an
  // era-0 tenure appends ownerEra = ?3 and the folded username = ?4 and returns 4; with era 5 only
  // ?3 is added and 3 is returned.
  if (!tenure) return n;
  sql += fmt::format(" AND ownerEra = ?{}", ++n);
  // Only the stored side is folded in SQL; bind_tenure folds the bound username with
  // to_lower_unicode.
  if (tenure->era == 0) sql += fmt::format(" AND {}(username) = ?{}", kNameFold, ++n);
  return n;
}

// Binds what add_tenure_filter asked for, after parameter `i`; gives the
// number of the last one.
int bind_tenure(SQLite::Statement& q, int i, const std::optional<Tenure>& tenure) {
  // Must take the same branches in the same order as add_tenure_filter. Example: i = 1 with an
  // era-0 tenure binds the era to ?2 and the lower-cased username to ?3, and returns 3.
  if (!tenure) return i;
  q.bind(++i, static_cast<int64_t>(tenure->era));
  if (tenure->era == 0) q.bind(++i, to_lower_unicode(tenure->username));
  return i;
}

// Only the first row is read; the callers' queries give at most one.
std::optional<Session> one_session(SQLite::Statement& q) {
  if (!q.executeStep()) return std::nullopt;
  return map_session_row(q);
}

std::vector<Session> all_sessions(SQLite::Statement& q) {
  std::vector<Session> out;
  while (q.executeStep()) out.push_back(map_session_row(q));
  return out;
}

}  // namespace

// A row without a username is never of an era-0 tenure; for any other era the username is not
// compared at all.
bool of_tenure(const Session& row, const Tenure& tenure) {
  if (row.ownerEra != tenure.era) return false;
  if (tenure.era != 0) return true;
  return row.username && to_lower_unicode(*row.username) == to_lower_unicode(tenure.username);
}

// ---- reads -----------------------------------------------------------------

awaitable<std::optional<Session>> get_session(Db db, std::string id) {
  auto query = [id = std::move(id)](Connection& conn) {
    auto stmt = conn.prepare(select_by_id());
    auto& q = *stmt;
    q.bind(1, id);
    return one_session(q);
  };
  co_return co_await db.read(std::move(query));
}

awaitable<std::optional<Session>> active_session(Db db, std::string surface, std::optional<std::string> seat,
                                                 std::optional<Tenure> tenure) {
  auto query = [surface = std::move(surface), seat = std::move(seat),
                tenure = std::move(tenure)](Connection& conn) {
    // Fixed pieces and parameter numbers only; the values are bound.
    std::string sql = with_columns("SELECT {} FROM Session WHERE surface = ?1");
    // `n` is the last placeholder used so far; ?1 is always the surface.
    int n = 1;
    if (seat) sql += fmt::format(" AND seatId = ?{}", ++n);
    // The returned number is not needed, because LIMIT 1 is literal and no numbered parameter
    // follows.
    add_tenure_filter(sql, n, tenure);
    sql += " AND status = 'in_progress' ORDER BY startedAt DESC LIMIT 1";

    auto stmt = conn.prepare(sql);
    auto& q = *stmt;
    // Binds run in the order the placeholders were appended: surface, then seat, then tenure.
    int i = 0;
    q.bind(++i, surface);
    if (seat) q.bind(++i, *seat);
    bind_tenure(q, i, tenure);
    return one_session(q);
  };
  co_return co_await db.read(std::move(query));
}

awaitable<std::vector<Session>> finished_sessions(Db db, std::optional<std::string> surface,
                                                  std::optional<std::string> seat, std::int64_t limit,
                                                  std::optional<Tenure> tenure) {
  auto query = [surface = std::move(surface), seat = std::move(seat), limit,
                tenure = std::move(tenure)](Connection& conn) {
    // The text is made of fixed pieces and parameter numbers only; the
    // values are bound.
    std::string sql = with_columns("SELECT {} FROM Session WHERE status <> 'in_progress'");
    // All filters are optional here, so numbering starts at 0. Example: a surface plus an era-3
    // tenure gives surface ?1, ownerEra ?2 and LIMIT ?3.
    int n = 0;
    if (surface) sql += fmt::format(" AND surface = ?{}", ++n);
    if (seat) sql += fmt::format(" AND seatId = ?{}", ++n);
    n = add_tenure_filter(sql, n, tenure);
    sql += fmt::format(" ORDER BY submittedAt DESC LIMIT ?{}", n + 1);

    auto stmt = conn.prepare(sql);
    auto& q = *stmt;
    int i = 0;
    if (surface) q.bind(++i, *surface);
    if (seat) q.bind(++i, *seat);
    // `i` takes the last number bind_tenure used, so the limit lands on the number that
    // add_tenure_filter left for LIMIT.
    i = bind_tenure(q, i, tenure);
    q.bind(++i, static_cast<int64_t>(limit));
    return all_sessions(q);
  };
  co_return co_await db.read(std::move(query));
}

awaitable<std::vector<Session>> unsent_sessions(Db db, std::int64_t limit) {
  auto query = [limit](Connection& conn) {
    auto stmt = conn.prepare(select_unsent());
    auto& q = *stmt;
    q.bind(1, static_cast<int64_t>(limit));
    return all_sessions(q);
  };
  co_return co_await db.read(std::move(query));
}

awaitable<std::int64_t> count_unsent_results(Db db) {
  auto query = [](Connection& conn) -> std::int64_t {
    auto stmt =
        conn.prepare("SELECT count(*) FROM Session WHERE status <> 'in_progress' AND uploadedAt IS NULL");
    auto& q = *stmt;
    // count(*) without GROUP BY always gives one row, so the step's result is not checked.
    q.executeStep();
    return q.getColumn(0).getInt64();
  };
  co_return co_await db.read(std::move(query));
}

awaitable<RunningSessions> running_sessions(Db db, std::string surface) {
  auto query = [surface = std::move(surface)](Connection& conn) {
    RunningSessions out;
    {
      auto stmt = conn.prepare("SELECT count(*) FROM Session WHERE surface = ?1 AND status = 'in_progress'");
      auto& q = *stmt;
      q.bind(1, surface);
      q.executeStep();
      out.count = q.getColumn(0).getInt64();
    }
    // The seat's owner now: the same rule as the practice counts.
    static const std::string sql = fmt::format(
        "SELECT DISTINCT s.seatId FROM Session s JOIN Seat t ON t.id = s.seatId AND s.ownerEra = t.ownerEra AND "
        "(t.ownerEra <> 0 OR {0}(s.username) = {0}(t.username)) WHERE s.surface = ?1 AND "
        "s.status = 'in_progress' ORDER BY s.seatId",
        kNameFold);
    auto stmt = conn.prepare(sql);
    auto& q = *stmt;
    q.bind(1, surface);
    while (q.executeStep()) out.ownerSeatIds.push_back(q.getColumn(0).getString());
    return out;
  };
  co_return co_await db.read(std::move(query));
}

awaitable<PracticeCounts> seat_practice_counts(Db db) {
  auto query = [](Connection& conn) {
    // Each seat's sessions of its owner now: of the seat's era, and for
    // era 0 of the seat's username under the one folding.
    static const std::string sql = fmt::format(
        "SELECT s.seatId, count(*), max(s.startedAt) FROM Session s JOIN Seat t ON t.id = s.seatId AND "
        "s.ownerEra = t.ownerEra AND (t.ownerEra <> 0 OR {0}(s.username) = {0}(t.username)) WHERE "
        "s.status <> 'in_progress' GROUP BY s.seatId",
        kNameFold);
    auto stmt = conn.prepare(sql);
    auto& q = *stmt;
    PracticeCounts out;
    // GROUP BY gives one row per seat. max(startedAt) compares text, which works because the
    // stored time form sorts as time.
    while (q.executeStep()) {
      out[q.getColumn(0).getString()] = PracticeCount{q.getColumn(1).getInt64(), opt_text_column(q, 2)};
    }
    return out;
  };
  co_return co_await db.read(std::move(query));
}

PracticeCount read_seat_practice_count(Connection& conn, const std::string& seatId,
                                       const std::optional<Tenure>& tenure) {
  // The tenure filter takes its numbers after ?1, and the status condition follows with no
  // parameter, so the numbering is unaffected.
  std::string sql = "SELECT count(*), max(startedAt) FROM Session WHERE seatId = ?1";
  add_tenure_filter(sql, 1, tenure);
  sql += " AND status <> 'in_progress'";
  auto stmt = conn.prepare(sql);
  auto& q = *stmt;
  q.bind(1, seatId);
  // Starts after 1, as add_tenure_filter was told, so the two agree on parameter numbers.
  bind_tenure(q, 1, tenure);
  q.executeStep();  // an aggregate without GROUP BY always gives one row
  return PracticeCount{q.getColumn(0).getInt64(), opt_text_column(q, 1)};
}

awaitable<std::vector<SessionClock>> session_clocks(Db db, std::vector<std::string> ids) {
  auto query = [ids = std::move(ids)](Connection& conn) {
    // Point lookups on one connection in one job: no statement text grows
    // with the number of ids.
    auto stmt = conn.prepare("SELECT status, durationSec FROM Session WHERE id = ?1");
    auto& q = *stmt;
    std::vector<SessionClock> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
      // reset lets the prepared statement run again for the next id. An id without a row adds
      // nothing, and an id listed twice appears twice in the answer.
      q.reset();
      q.bind(1, id);
      if (q.executeStep())
        out.push_back(SessionClock{id, q.getColumn(0).getString(), q.getColumn(1).getInt64()});
    }
    return out;
  };
  co_return co_await db.read(std::move(query));
}

// ---- writes ----------------------------------------------------------------

awaitable<void> insert_session(Db db, Session row, std::function<void(Connection&)> check_first) {
  auto job = [row = std::move(row), check = std::move(check_first)](Connection& conn) {
    // The check runs in the same writer job as the insert, so no other write can come between
    // them.
    if (check) check(conn);
    auto stmt = conn.prepare(insert_row());
    auto& q = *stmt;
    // Optional fields go through bind_opt and become NULL when absent; every other field is bound
    // directly.
    q.bind(1, row.id);
    q.bind(2, row.surface);
    bind_opt(q, 3, row.seatId);
    bind_opt(q, 4, row.username);
    bind_opt(q, 5, row.displayName);
    q.bind(6, row.configJson);
    q.bind(7, row.questionIdsJson);
    q.bind(8, row.answersJson);
    q.bind(9, row.typedJson);
    q.bind(10, static_cast<int64_t>(row.current));
    q.bind(11, row.startedAt);
    q.bind(12, static_cast<int64_t>(row.durationSec));
    q.bind(13, row.timeUsedSec);
    q.bind(14, row.status);
    bind_opt(q, 15, row.submittedAt);
    bind_opt(q, 16, row.resultJson);
    bind_opt(q, 17, row.theoryJson);
    bind_opt(q, 18, row.uploadedAt);
    bind_opt(q, 19, row.serverSessionId);
    bind_opt(q, 20, row.machine);
    q.bind(21, static_cast<int64_t>(row.ownerEra));
    q.exec();
  };
  co_await db.write(std::move(job));
}

awaitable<void> save_progress(Db db, std::string id, std::string answersJson, std::string typedJson,
                              std::int64_t current, double timeUsedSec) {
  auto job = [id = std::move(id), answersJson = std::move(answersJson), typedJson = std::move(typedJson),
              current, timeUsedSec](Connection& conn) {
    // The status guard means an unknown id or a finished session is left as it is, without error.
    auto stmt = conn.prepare(
        "UPDATE Session SET answersJson = ?2, typedJson = ?3, current = ?4, timeUsedSec = ?5 "
        "WHERE id = ?1 AND status = 'in_progress'");
    auto& q = *stmt;
    q.bind(1, id);
    q.bind(2, answersJson);
    q.bind(3, typedJson);
    q.bind(4, static_cast<int64_t>(current));
    q.bind(5, timeUsedSec);
    q.exec();
  };
  co_await db.write(std::move(job));
}

awaitable<void> set_time_used(Db db, std::string id, double timeUsedSec) {
  auto job = [id = std::move(id), timeUsedSec](Connection& conn) {
    auto stmt = conn.prepare("UPDATE Session SET timeUsedSec = ?2 WHERE id = ?1 AND status = 'in_progress'");
    auto& q = *stmt;
    q.bind(1, id);
    q.bind(2, timeUsedSec);
    q.exec();
  };
  co_await db.write(std::move(job));
}

awaitable<void> set_times_used(Db db, std::vector<std::string> ids,
                               std::function<double(const std::string&)> seconds_used) {
  // An empty list returns before any writer job is queued.
  if (ids.empty()) co_return;
  auto job = [ids = std::move(ids), seconds_used = std::move(seconds_used)](Connection& conn) {
    in_transaction(conn, [&] {
      auto stmt =
          conn.prepare("UPDATE Session SET timeUsedSec = ?2 WHERE id = ?1 AND status = 'in_progress'");
      auto& q = *stmt;
      for (const auto& id : ids) {
        // One prepared statement serves the whole batch and is reset before each id's values are
        // bound.
        q.reset();
        q.bind(1, id);
        // Each value is read at the moment its row is written on the writer thread, not when the
        // batch was queued.
        q.bind(2, seconds_used(id));
        q.exec();
      }
    });
  };
  co_await db.write(std::move(job));
}

awaitable<void> finish_session(Db db, std::string id, std::string status, std::string submittedAt,
                               std::string resultJson, double timeUsedSec) {
  auto job = [id = std::move(id), status = std::move(status), submittedAt = std::move(submittedAt),
              resultJson = std::move(resultJson), timeUsedSec](Connection& conn) {
    auto stmt = conn.prepare(
        "UPDATE Session SET status = ?2, submittedAt = ?3, resultJson = ?4, timeUsedSec = ?5 "
        "WHERE id = ?1 AND status = 'in_progress'");
    auto& q = *stmt;
    q.bind(1, id);
    q.bind(2, status);
    q.bind(3, submittedAt);
    q.bind(4, resultJson);
    q.bind(5, timeUsedSec);
    q.exec();
  };
  co_await db.write(std::move(job));
}

awaitable<void> set_session_result(Db db, std::string id, std::string resultJson,
                                   std::optional<std::string> theoryJson) {
  auto job = [id = std::move(id), resultJson = std::move(resultJson),
              theoryJson = std::move(theoryJson)](Connection& conn) {
    auto stmt = conn.prepare("UPDATE Session SET resultJson = ?2, theoryJson = ?3 WHERE id = ?1");
    auto& q = *stmt;
    q.bind(1, id);
    q.bind(2, resultJson);
    bind_opt(q, 3, theoryJson);
    q.exec();
  };
  co_await db.write(std::move(job));
}

awaitable<void> set_uploaded(Db db, std::string id, std::string serverSessionId, ClockPtr clock) {
  auto job = [id = std::move(id), serverSessionId = std::move(serverSessionId),
              clock = std::move(clock)](Connection& conn) {
    auto stmt = conn.prepare("UPDATE Session SET uploadedAt = ?2, serverSessionId = ?3 WHERE id = ?1");
    auto& q = *stmt;
    q.bind(1, id);
    // The clock is read inside the job, so uploadedAt is the time of the write, not the time it
    // was queued, and it is stored in the sortable store form.
    q.bind(2, format_store_time(clock->now()));
    q.bind(3, serverSessionId);
    q.exec();
  };
  co_await db.write(std::move(job));
}

}  // namespace vellix::db
