#include "db/connection.hpp"

#include <sqlite3.h>

namespace vellix::db {

std::unique_ptr<SQLite::Database> open_connection(const std::string& path, bool read_only) {
  const int flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_URI | SQLite::OPEN_NOMUTEX;
  std::unique_ptr<SQLite::Database> conn;
  try {
    conn = std::make_unique<SQLite::Database>(path, flags);
  } catch (const std::exception& e) {
    throw OpenError(e.what());
  }
  sqlite3_extended_result_codes(conn->getHandle(), 1);

  conn->setBusyTimeout(10000);
  conn->exec("PRAGMA journal_mode = WAL");
  conn->exec("PRAGMA synchronous = NORMAL");
  conn->exec("PRAGMA foreign_keys = ON");
  conn->exec("PRAGMA temp_store = MEMORY");
  if (read_only) conn->exec("PRAGMA query_only = ON");
  return conn;
}

}  // namespace vellix::db
