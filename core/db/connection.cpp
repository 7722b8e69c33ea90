#include "db/connection.hpp"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.hpp"

namespace vellix::db {

// ---- statement cache ---------------------------------------------------------

Connection::Statement::Statement(SQLite::Statement* stmt, CacheEntry* entry,
                                 std::unique_ptr<SQLite::Statement> own)
    : stmt_(stmt), entry_(entry), own_(std::move(own)) {}

Connection::Statement::Statement(Statement&& o) noexcept
    : stmt_(std::exchange(o.stmt_, nullptr)),
      entry_(std::exchange(o.entry_, nullptr)),
      own_(std::move(o.own_)) {}

Connection::Statement::~Statement() {
  if (!stmt_) return;
  // sqlite3_reset answers with the error of the last step, if any; that
  // error has already reached whoever ran the step.
  stmt_->tryReset();
  try {
    stmt_->clearBindings();  // never fails in practice (sqlite3_clear_bindings gives SQLITE_OK)
  } catch (...) {
  }
  if (entry_) entry_->lent = false;
}

Connection::Statement Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    if (!it->second.lent) {
      it->second.lent = true;
      return Statement(it->second.stmt.get(), &it->second, nullptr);
    }
    // Lent out already (a nested use of the same text): one of its own.
    auto own = std::make_unique<SQLite::Statement>(*this, std::string(sql));
    auto* raw = own.get();
    return Statement(raw, nullptr, std::move(own));
  }
  // Prepared before it enters the cache, so a text that fails to prepare
  // leaves nothing behind.
  auto stmt = std::make_unique<SQLite::Statement>(*this, std::string(sql));
  if (cache_.size() >= kMaxCachedStatements) {
    auto* raw = stmt.get();
    return Statement(raw, nullptr, std::move(stmt));
  }
  auto [slot, inserted] = cache_.emplace(std::string(sql), CacheEntry{std::move(stmt), true});
  return Statement(slot->second.stmt.get(), &slot->second, nullptr);
}

// ---- opening -----------------------------------------------------------------

namespace {

// SQLite keeps allocation statistics by default, behind one process-wide
// mutex taken on every allocation: with that, four readers on four threads
// read no faster than one. Nothing here reads those statistics. This must
// happen before SQLite initialises itself on the first open; when something
// opened a SQLite file earlier, the call is refused and the default stays.
void configure_sqlite() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

constexpr auto kBusyTimeout = std::chrono::milliseconds(10000);

// Switching a new file to write-ahead logging needs the file to itself for a
// moment. SQLite answers "database is locked" at once, without waiting for
// the busy timeout, when another connection (another process starting on the
// same new directory) holds it then; this waits as the busy timeout would.
std::string set_wal_mode(Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  for (;;) {
    try {
      return conn.execAndGet("PRAGMA journal_mode = WAL").getString();
    } catch (const SQLite::Exception& e) {
      if ((e.getErrorCode() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// name_fold(text): to_lower_unicode of the text; NULL for NULL, and for a
// value that is not text.
void name_fold(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int bytes = sqlite3_value_bytes(argv[0]);
  try {
    std::string folded = to_lower_unicode(std::string_view(text, static_cast<std::size_t>(bytes)));
    sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

}  // namespace

std::unique_ptr<Connection> open_connection(const std::string& path, bool read_only) {
  configure_sqlite();
  const int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX;
  std::unique_ptr<Connection> conn;
  try {
    conn = std::make_unique<Connection>(path, flags);
  } catch (const std::exception& e) {
    throw OpenError(e.what());
  }
  sqlite3_extended_result_codes(conn->getHandle(), 1);

  conn->setBusyTimeout(static_cast<int>(kBusyTimeout.count()));
  // The pragma answers with the journal mode now in force. Where write-ahead
  // logging cannot be had (no shared memory on this file system, an
  // in-memory name) SQLite keeps its rollback journal and says so; readers
  // would then block the writer and the other way round.
  const std::string mode = set_wal_mode(*conn);
  if (mode != "wal") {
    throw Error::format(
        "the store needs write-ahead logging, which this file system does not support (journal mode is {})",
        mode);
  }
  conn->exec("PRAGMA synchronous = NORMAL");
  conn->exec("PRAGMA foreign_keys = ON");
  conn->exec("PRAGMA temp_store = MEMORY");
  // Deleted rows (a sealed token, a PIN hash) are overwritten with zeros, not
  // merely marked free: some SQLite builds do so by default, others not.
  conn->exec("PRAGMA secure_delete = ON");
  if (read_only) conn->exec("PRAGMA query_only = ON");
  const int rc = sqlite3_create_function_v2(conn->getHandle(), kNameFold, 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            name_fold, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw Error::format("register {}: {}", kNameFold, sqlite3_errstr(rc));
  return conn;
}

}  // namespace vellix::db
