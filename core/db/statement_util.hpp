#pragma once
// Small helpers shared by the store operations: binding optional values,
// reading optional columns and running a list write as one transaction.
// They run inside a read query or a writer job, on that job's connection.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <optional>
#include <string>

namespace vellix::db {

// Binds the text, or NULL when absent.
inline void bind_opt(SQLite::Statement& s, int index, const std::optional<std::string>& value) {
  if (value) {
    s.bind(index, *value);
  } else {
    s.bind(index);
  }
}

// The column's text, or none for NULL.
inline std::optional<std::string> opt_text_column(const SQLite::Statement& s, int index) {
  auto c = s.getColumn(index);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// Runs body() between BEGIN and COMMIT. The first error (of the body or of the
// COMMIT) rolls the whole transaction back and is rethrown, so the connection
// is left with no transaction open either way.
template <class F>
void in_transaction(SQLite::Database& conn, F&& body) {
  conn.exec("BEGIN");
  try {
    body();
    conn.exec("COMMIT");
  } catch (...) {
    try {
      conn.exec("ROLLBACK");
    } catch (...) {
      // The failure may already have ended the transaction.
    }
    throw;
  }
}

}  // namespace vellix::db
