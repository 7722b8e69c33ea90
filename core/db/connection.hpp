#pragma once
// Opening and setting up store connections.

#include <SQLiteCpp/Database.h>

#include <memory>
#include <string>

#include "base/error.hpp"

namespace vellix::db {

// Opens `path` read-write-create with URI names, no per-connection mutex and
// extended result codes, then applies, in order: busy timeout 10000 ms,
// journal_mode WAL, synchronous NORMAL, foreign_keys ON, temp_store MEMORY,
// and for read connections query_only ON.
//
// A failure to open is thrown as OpenError (its text is the store's error) so
// that the caller can add its context ("open {path}", "open read conn"). A
// failing setting is thrown as the store's own error.
class OpenError : public Error {
 public:
  using Error::Error;
};

std::unique_ptr<SQLite::Database> open_connection(const std::string& path, bool read_only);

}  // namespace vellix::db
