/*
 * Implements the pack, catalogue, remote-exam, activity and usage-log store calls. Each call is a
 * lambda that owns its arguments and runs on a connection handed over by db.read or db.write.
 * Reads map rows as they step through them. The multi-row writes prepare one statement, then reset
 * and rebind it per entry inside in_transaction, so a list commits whole or not at all. The
 * activity and usage-log writes run without a transaction of their own.
 */
#include "db/packs.hpp"

#include "db/statement_util.hpp"

namespace vellix::db {

// ---- packs and questions -----------------------------------------------------

awaitable<std::optional<Pack>> get_pack(Db db, std::string id) {
  auto query = [id = std::move(id)](Connection& conn) -> std::optional<Pack> {
    auto stmt = conn.prepare("SELECT * FROM Pack WHERE id = ?1");
    auto& q = *stmt;
    q.bind(1, id);
    // No row gives none; a row whose columns hold the wrong storage class throws from map_pack_row
    // instead.
    if (!q.executeStep()) return std::nullopt;
    return map_pack_row(q);
  };
  co_return co_await db.read(std::move(query));
}

awaitable<std::vector<Pack>> all_packs(Db db) {
  auto query = [](Connection& conn) {
    auto stmt = conn.prepare("SELECT * FROM Pack ORDER BY exam, subject");
    auto& q = *stmt;
    std::vector<Pack> out;
    while (q.executeStep()) out.push_back(map_pack_row(q));
    return out;
  };
  co_return co_await db.read(std::move(query));
}

awaitable<std::vector<Question>> pack_questions(Db db, std::string packId) {
  auto query = [packId = std::move(packId)](Connection& conn) {
    // The order is written out rather than left to whichever index the
    // planner picks; Question_pack still serves it.
    auto stmt = conn.prepare("SELECT * FROM Question WHERE packId = ?1 ORDER BY examYear, kind, rowid");
    auto& q = *stmt;
    q.bind(1, packId);
    std::vector<Question> out;
    while (q.executeStep()) out.push_back(map_question_row(q));
    return out;
  };
  co_return co_await db.read(std::move(query));
}

awaitable<void> save_catalogue(Db db, std::vector<CatalogueEntry> entries) {
  auto job = [entries = std::move(entries)](Connection& conn) {
    in_transaction(conn, [&] {
      // New rows start with an empty version and zero counts and sizes, leaving keySealed and
      // downloadedAt NULL. On conflict only years and the latest* columns change, so a downloaded
      // pack keeps its version, questionCount, sizeBytes, keySealed and downloadedAt.
      auto stmt = conn.prepare(
          "INSERT INTO Pack (id, exam, subject, version, questionCount, years, sizeBytes, "
          "latestVersion, latestCount, latestSize) VALUES (?1, ?2, ?3, '', 0, ?4, 0, ?5, ?6, ?7) "
          "ON CONFLICT(id) DO UPDATE SET years = excluded.years, latestVersion = "
          "excluded.latestVersion, latestCount = excluded.latestCount, latestSize = "
          "excluded.latestSize");
      auto& q = *stmt;
      for (const CatalogueEntry& e : entries) {
        // reset lets the statement run again after the previous exec; every parameter is bound
        // anew on each pass, so no value carries over from the last entry.
        q.reset();
        q.bind(1, e.packId);
        q.bind(2, e.exam);
        q.bind(3, e.subject);
        q.bind(4, e.years);
        q.bind(5, e.version);
        q.bind(6, static_cast<int64_t>(e.questions));
        q.bind(7, static_cast<int64_t>(e.sizeBytes));
        q.exec();
      }
    });
  };
  co_await db.write(std::move(job));
}

// ---- remote exams -----------------------------------------------------------

awaitable<std::vector<std::string>> remote_exams(Db db, std::int64_t limit) {
  auto query = [limit](Connection& conn) {
    // SQLite reads a negative LIMIT as no limit, so a negative `limit` returns every row.
    auto stmt = conn.prepare("SELECT json FROM RemoteExam ORDER BY at DESC LIMIT ?1");
    auto& q = *stmt;
    q.bind(1, static_cast<int64_t>(limit));
    std::vector<std::string> out;
    while (q.executeStep()) out.push_back(q.getColumn(0).getString());
    return out;
  };
  co_return co_await db.read(std::move(query));
}

awaitable<std::optional<std::string>> get_remote_exam(Db db, std::string id) {
  auto query = [id = std::move(id)](Connection& conn) -> std::optional<std::string> {
    auto stmt = conn.prepare("SELECT json FROM RemoteExam WHERE id = ?1");
    auto& q = *stmt;
    q.bind(1, id);
    if (!q.executeStep()) return std::nullopt;
    return q.getColumn(0).getString();
  };
  co_return co_await db.read(std::move(query));
}

awaitable<void> upsert_remote_exams(Db db, std::vector<RemoteExamEntry> entries, ClockPtr clock) {
  auto job = [entries = std::move(entries), clock = std::move(clock)](Connection& conn) {
    in_transaction(conn, [&] {
      auto stmt = conn.prepare(
          "INSERT INTO RemoteExam (id, at, json, updatedAt) VALUES (?1, ?2, ?3, ?4)\n"
          "                     ON CONFLICT(id) DO UPDATE SET at = excluded.at, json = "
          "excluded.json, updatedAt = excluded.updatedAt");
      auto& q = *stmt;
      const std::string now = format_store_time(clock->now());
      for (const RemoteExamEntry& e : entries) {
        q.reset();
        q.bind(1, e.id);
        q.bind(2, e.at);
        q.bind(3, e.json);
        q.bind(4, now);
        q.exec();
      }
    });
  };
  co_await db.write(std::move(job));
}

// ---- activity ---------------------------------------------------------------

awaitable<void> add_activity(Db db, std::string text, ClockPtr clock) {
  auto job = [text = std::move(text), clock = std::move(clock)](Connection& conn) {
    // No transaction wraps the insert and the trim, so the insert commits first. AUTOINCREMENT ids
    // never repeat, so id order is insertion order: with ids 1 to 200 stored, the new line gets
    // 201 and the trim removes id 1.
    auto insert_stmt = conn.prepare("INSERT INTO Activity (at, text) VALUES (?1, ?2)");
    auto& insert = *insert_stmt;
    insert.bind(1, format_store_time(clock->now()));
    insert.bind(2, text);
    insert.exec();
    // Keeps the newest 200 lines, the new one among them.
    conn.prepare("DELETE FROM Activity WHERE id NOT IN (SELECT id FROM Activity ORDER BY id DESC LIMIT 200)")
        ->exec();
  };
  co_await db.write(std::move(job));
}

awaitable<std::vector<ActivityLine>> recent_activity(Db db, std::int64_t limit) {
  auto query = [limit](Connection& conn) {
    // Ordering by id rather than at keeps lines with equal timestamps in insertion order.
    auto stmt = conn.prepare("SELECT at, text FROM Activity ORDER BY id DESC LIMIT ?1");
    auto& q = *stmt;
    q.bind(1, static_cast<int64_t>(limit));
    std::vector<ActivityLine> out;
    while (q.executeStep())
      out.push_back(ActivityLine{q.getColumn(0).getString(), q.getColumn(1).getString()});
    return out;
  };
  co_return co_await db.read(std::move(query));
}

// ---- usage log --------------------------------------------------------------

awaitable<std::vector<UsageRow>> unacked_usage(Db db, std::int64_t limit) {
  auto query = [limit](Connection& conn) {
    // Ascending seq returns the oldest unacked entries first, so the batch's last seq is its
    // highest and every unacked entry below it is in the batch.
    auto stmt = conn.prepare(
        "SELECT seq, at, kind, seatId, data, prevHash, hash FROM UsageLog WHERE acked = 0 "
        "ORDER BY seq ASC LIMIT ?1");
    auto& q = *stmt;
    q.bind(1, static_cast<int64_t>(limit));
    std::vector<UsageRow> out;
    while (q.executeStep()) {
      // seatId and data are nullable columns and come back as none when NULL.
      out.push_back(UsageRow{q.getColumn(0).getInt64(), q.getColumn(1).getString(),
                             q.getColumn(2).getString(), opt_text_column(q, 3), opt_text_column(q, 4),
                             q.getColumn(5).getString(), q.getColumn(6).getString()});
    }
    return out;
  };
  co_return co_await db.read(std::move(query));
}

awaitable<std::int64_t> count_unacked_usage(Db db) {
  auto query = [](Connection& conn) -> std::int64_t {
    auto stmt = conn.prepare("SELECT count(*) FROM UsageLog WHERE acked = 0");
    auto& q = *stmt;
    // count(*) without GROUP BY always yields one row, so the step result needs no check.
    q.executeStep();
    return q.getColumn(0).getInt64();
  };
  co_return co_await db.read(std::move(query));
}

awaitable<void> ack_usage(Db db, std::int64_t seq) {
  auto job = [seq](Connection& conn) {
    // Acknowledgement is cumulative: with unacked seqs 3, 4, 5 and 7, ack_usage(5) marks 3, 4 and
    // 5 and leaves 7, and rows already acked are not rewritten.
    auto stmt = conn.prepare("UPDATE UsageLog SET acked = 1 WHERE seq <= ?1 AND acked = 0");
    auto& q = *stmt;
    q.bind(1, static_cast<int64_t>(seq));
    q.exec();
  };
  co_await db.write(std::move(job));
}

}  // namespace vellix::db
