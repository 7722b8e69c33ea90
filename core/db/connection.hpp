#pragma once
// Opening and setting up store connections, and the connection type every
// read query and writer job gets: a SQLite connection with a small cache of
// prepared statements.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"

namespace vellix::db {

// A store connection. It is a SQLite::Database, so code written against that
// type keeps working; store operations use prepare() to reuse statements.
//
// Thread-safety: none. A connection is used by one thread at a time (the
// writer thread, or the blocking thread that holds it from the read pool).
class Connection : public SQLite::Database {
 public:
  // Statements kept per connection; the program's statement texts are a
  // fixed, small set. Beyond this a text is prepared for its one use only.
  static constexpr std::size_t kMaxCachedStatements = 64;

  Connection(const std::string& path, int flags) : SQLite::Database(path, flags) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Cached statements are finalized (members go first) before the base
  // class closes the connection.
  ~Connection() = default;

 private:
  struct CacheEntry {
    std::unique_ptr<SQLite::Statement> stmt;
    bool lent = false;
  };

 public:
  // A prepared statement lent out of the cache. When the handle goes away,
  // the statement is reset and its bindings cleared, whether its use
  // succeeded or failed, so it never keeps a read open or a value bound.
  class Statement {
   public:
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&&) = delete;
    ~Statement();
    SQLite::Statement& operator*() const { return *stmt_; }
    SQLite::Statement* operator->() const { return stmt_; }

   private:
    friend class Connection;
    Statement(SQLite::Statement* stmt, CacheEntry* entry, std::unique_ptr<SQLite::Statement> own);
    SQLite::Statement* stmt_;
    CacheEntry* entry_;                       // the cache slot lent out, or null
    std::unique_ptr<SQLite::Statement> own_;  // a statement outside the cache
  };

  // The statement for `sql`, prepared on first use and kept. A text that is
  // already lent out (a nested use) gets a statement of its own.
  Statement prepare(std::string_view sql);

  std::size_t cached_statements() const { return cache_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, CacheEntry, Hash, std::equal_to<>> cache_;
};

// Opens `path` read-write-create with URI names, no per-connection mutex and
// extended result codes, then applies, in order: busy timeout 10000 ms,
// journal_mode WAL, synchronous NORMAL, foreign_keys ON, temp_store MEMORY,
// and for read connections query_only ON; and registers the SQL function
// kNameFold on it. A file (or file system) that does
// not take write-ahead logging is refused: the store depends on it for reads
// that run beside the writer.
//
// A failure to open is thrown as OpenError (its text is the store's error) so
// that the caller can add its context ("open {path}", "open read conn"). A
// failing setting is thrown as the store's own error.
class OpenError : public Error {
 public:
  using Error::Error;
};

std::unique_ptr<Connection> open_connection(const std::string& path, bool read_only);

// The SQL function name_fold(x): a text folded as names are compared
// wherever one person is told from another (to_lower_unicode: every letter
// lower-cased by Unicode's rules, so "ADA.K", "Ada.K" and "ada.k" are one
// name, as are "ÉMILE" and "émile"); NULL for NULL or anything not text.
// SQLite's own lower() folds A-Z only.
inline constexpr char kNameFold[] = "name_fold";

}  // namespace vellix::db
