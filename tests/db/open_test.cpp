/*
 * Checks how opening a store reacts to a file it cannot use: damaged bytes, a file system layer
 * without write-ahead logging, and a table that blocks the first migration. Helpers build byte
 * images, either seeded random data or a real multi-page SQLite file that is cut or garbled, and
 * write them to a fresh temp directory before Db::open or open_connection is called. Each case
 * then compares the error's display and chain text, the single logged line, and, for damaged
 * files, whether the bytes on disk are unchanged.
 */
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "db/engine.hpp"
#include "support/temp_dir.hpp"

namespace vellix::db {
namespace {

using vellix::testing::TempDir;

std::string read_bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Seeding mt19937 makes each case's bytes the same on every run; masking with 0xff keeps one byte
// per draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// A real store file of several pages, made by SQLite itself.
std::string real_file_bytes(const TempDir& dir) {
  const std::string file = dir.file("source.db");
  {
    SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // A 100000-byte zeroblob spreads the file over many pages, so the truncated and garbled images
    // below still hold real pages past the cut.
    db.exec("CREATE TABLE Filler (x BLOB); INSERT INTO Filler VALUES (zeroblob(100000));");
  }
  return read_bytes(file);
}

TEST(DamagedStoreTest, StartFailsNamingTheFileAndLeavesItAsItWas) {
  TempDir dir;
  const std::string real = real_file_bytes(dir);
  struct Case {
    const char* name;
    std::string bytes;
    const char* store_text;
  };
  // The garbled case keeps the 100-byte SQLite file header and replaces the rest of the first 4096
  // bytes with noise, while the truncated case keeps only the first 8192 bytes.
  const Case cases[] = {
      {"random bytes", random_bytes(64 * 1024, 1), "file is not a database"},
      {"a header and then garbage", "SQLite format 3" + std::string(1, '\0') + random_bytes(16 * 1024, 2),
       "file is not a database"},
      {"a garbled first page", real.substr(0, 100) + random_bytes(3996, 3) + real.substr(4096),
       "database disk image is malformed"},
      {"a truncated file", real.substr(0, 8192), "database disk image is malformed"},
  };
  Runtime rt(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    const std::string file = own.file("vellix.db");
    write_bytes(file, c.bytes);
    log::Capture cap;
    try {
      Db::open(file, rt.blocking_executor());
      ADD_FAILURE() << "a damaged store opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), "open " + file);
      EXPECT_EQ(e.chain(), "open " + file + ": " + c.store_text);
    }
    const auto lines = cap.lines();
    // Exactly one ERROR line is expected per failed open, and it repeats the full error chain
    // after the file name.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERROR vellix_core::db: the store " + file + " cannot be used: open " + file + ": " +
                            c.store_text);
    // The user's file is neither changed, replaced nor removed.
    EXPECT_EQ(read_bytes(file), c.bytes);
  }
}

TEST(DamagedStoreTest, AFileSystemWithoutWriteAheadLoggingIsRefused) {
  TempDir dir;
  // The unix-none file system layer has no shared memory, so SQLite answers
  // the WAL request with its rollback journal.
  const std::string uri = "file:" + dir.file("vellix.db") + "?vfs=unix-none";
  const std::string text =
      "the store needs write-ahead logging, which this file system does not support (journal mode is delete)";
  try {
    open_connection(uri, false);
    ADD_FAILURE() << "opened without write-ahead logging";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), text);
  }
  Runtime rt(1, 1);
  try {
    // Db::open wraps the same text in an "open <uri>:" context.
    Db::open(uri, rt.blocking_executor());
    ADD_FAILURE() << "opened without write-ahead logging";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "open " + uri + ": " + text);
  }
  // The same for a name that can have no write-ahead log at all.
  try {
    // An in-memory database reports memory as its journal mode, and that is refused too.
    open_connection(":memory:", true);
    ADD_FAILURE() << "opened without write-ahead logging";
  } catch (const Error& e) {
    EXPECT_NE(e.chain().find("(journal mode is memory)"), std::string::npos) << e.chain();
  }
}

// A Setting table made by hand at version 0 collides with the first migration; the error names the
// migration, and its chain names the file and SQLite's message.
TEST(DamagedStoreTest, AFailingMigrationNamesTheFile) {
  TempDir dir;
  const std::string file = dir.file("vellix.db");
  {
    // A table in the way of the first migration, at version 0.
    SQLite::Database db(file, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE Setting (x)");
  }
  Runtime rt(1, 1);
  try {
    Db::open(file, rt.blocking_executor());
    ADD_FAILURE() << "migrated over a table in the way";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "apply migration 0001_init");
    EXPECT_EQ(e.chain(), "apply migration 0001_init: " + file + ": table Setting already exists");
  }
}

}  // namespace
}  // namespace vellix::db
