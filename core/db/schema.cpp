#include "db/schema.hpp"

#include <sqlite3.h>

#include "base/error.hpp"
#include "base/log.hpp"
#include "db/statement_util.hpp"

namespace vellix::db {

namespace {

// These are plain CREATE statements with no IF NOT EXISTS. The script runs only on a file at
// version 0, and a second run on the same file would fail on the first table that already exists.
constexpr std::string_view kInit = R"sql(
CREATE TABLE Setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE Seat (
  id TEXT PRIMARY KEY,
  number INTEGER NOT NULL,
  studentId TEXT,
  username TEXT,
  fullName TEXT,
  className TEXT,
  assignedAt TEXT,
  assignedBy TEXT,
  pinHash TEXT,
  pinFails INTEGER NOT NULL DEFAULT 0,
  pinLockedUntil TEXT,
  spellingJson TEXT,
  updatedAt TEXT NOT NULL
);
CREATE INDEX Seat_username ON Seat (username);
CREATE TABLE Pack (
  id TEXT PRIMARY KEY,
  exam TEXT NOT NULL,
  subject TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  questionCount INTEGER NOT NULL DEFAULT 0,
  years TEXT NOT NULL DEFAULT '',
  sizeBytes INTEGER NOT NULL DEFAULT 0,
  keySealed BLOB,
  downloadedAt TEXT,
  latestVersion TEXT,
  latestCount INTEGER,
  latestSize INTEGER
);
CREATE TABLE Question (
  id TEXT PRIMARY KEY,
  packId TEXT NOT NULL REFERENCES Pack (id) ON DELETE CASCADE,
  subject TEXT NOT NULL,
  examType TEXT NOT NULL,
  examYear TEXT NOT NULL,
  kind TEXT NOT NULL,
  isAi INTEGER NOT NULL DEFAULT 0,
  body BLOB NOT NULL,
  imageLocal TEXT
);
CREATE INDEX Question_pack ON Question (packId, examYear, kind);
CREATE TABLE Session (
  id TEXT PRIMARY KEY,
  surface TEXT NOT NULL,
  seatId TEXT,
  username TEXT,
  displayName TEXT,
  configJson TEXT NOT NULL,
  questionIdsJson TEXT NOT NULL,
  answersJson TEXT NOT NULL DEFAULT '{}',
  typedJson TEXT NOT NULL DEFAULT '{}',
  current INTEGER NOT NULL DEFAULT 0,
  startedAt TEXT NOT NULL,
  durationSec INTEGER NOT NULL,
  timeUsedSec REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  submittedAt TEXT,
  resultJson TEXT,
  theoryJson TEXT,
  uploadedAt TEXT,
  serverSessionId TEXT,
  machine TEXT
);
CREATE INDEX Session_status ON Session (status, surface);
CREATE INDEX Session_seat ON Session (seatId, startedAt);
CREATE INDEX Session_upload ON Session (uploadedAt, status);
CREATE TABLE UsageLog (
  seq INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  kind TEXT NOT NULL,
  seatId TEXT,
  data TEXT,
  prevHash TEXT NOT NULL,
  hash TEXT NOT NULL,
  acked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE Activity (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  text TEXT NOT NULL
);
)sql";

// The index on at serves the newest-first ordering that remote_exams reads.
constexpr std::string_view kRemoteExam = R"sql(
CREATE TABLE RemoteExam (
  id TEXT PRIMARY KEY,
  at TEXT NOT NULL,
  json TEXT NOT NULL,
  updatedAt TEXT NOT NULL
);
CREATE INDEX RemoteExam_at ON RemoteExam (at);
)sql";

// A seat's owner era: raised each time the seat passes to another student,
// and stamped on every learner session, so an exam is known as its sitter's
// by seat and era, whatever later owners are called. Rows from before start
// at era 0.
constexpr std::string_view kOwnerEra = R"sql(
ALTER TABLE Seat ADD COLUMN ownerEra INTEGER NOT NULL DEFAULT 0;
ALTER TABLE Session ADD COLUMN ownerEra INTEGER NOT NULL DEFAULT 0;
)sql";

// ---- mapping helpers ----

const char* storage_class_name(int type) {
  // Turns a SQLite type code into the name used in the invalid-column-type error; SQLITE_NULL and
  // any unknown code give "Null".
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Reads named columns of the statement's current row with strict storage-class checks. A TEXT "5"
// in an integer column throws rather than becoming 5, and the non-optional readers throw on NULL
// because its type is SQLITE_NULL. It holds a reference, so the statement must outlive it.
class RowReader {
 public:
  explicit RowReader(const SQLite::Statement& s) : s_(s) {}

  std::string text(const char* name) const {
    auto [c, i] = column(name);
    expect(c, i, name, c.getType() == SQLITE_TEXT);
    return c.getString();
  }
  // NULL is tested before the type, so only a non-NULL value of another class throws.
  std::optional<std::string> opt_text(const char* name) const {
    auto [c, i] = column(name);
    if (c.isNull()) return std::nullopt;
    expect(c, i, name, c.getType() == SQLITE_TEXT);
    return c.getString();
  }
  std::int64_t integer(const char* name) const {
    auto [c, i] = column(name);
    expect(c, i, name, c.getType() == SQLITE_INTEGER);
    return c.getInt64();
  }
  std::optional<std::int64_t> opt_integer(const char* name) const {
    auto [c, i] = column(name);
    if (c.isNull()) return std::nullopt;
    expect(c, i, name, c.getType() == SQLITE_INTEGER);
    return c.getInt64();
  }
  // Accepts INTEGER as well as REAL and returns a double, so an integer 30 reads as 30.0.
  double number(const char* name) const {
    auto [c, i] = column(name);
    expect(c, i, name, c.getType() == SQLITE_INTEGER || c.getType() == SQLITE_FLOAT);
    return c.getDouble();
  }
  // Any nonzero integer is true; a value that is not an INTEGER throws through integer().
  bool boolean(const char* name) const { return integer(name) != 0; }
  std::vector<std::uint8_t> bytes(const char* name) const {
    auto [c, i] = column(name);
    expect(c, i, name, c.getType() == SQLITE_BLOB);
    return blob(c);
  }
  std::optional<std::vector<std::uint8_t>> opt_bytes(const char* name) const {
    auto [c, i] = column(name);
    if (c.isNull()) return std::nullopt;
    expect(c, i, name, c.getType() == SQLITE_BLOB);
    return blob(c);
  }

 private:
  // Scans the columns on every call for an exact, case-sensitive name match and returns the first
  // one, so with duplicate names in the result the first wins.
  std::pair<SQLite::Column, int> column(const char* name) const {
    for (int i = 0; i < s_.getColumnCount(); ++i) {
      if (std::string_view(s_.getColumnName(i)) == name) return {s_.getColumn(i), i};
    }
    throw Error::format("Invalid column name: {}", name);
  }
  static void expect(const SQLite::Column& c, int index, const char* name, bool ok) {
    if (!ok) {
      throw Error::format("Invalid column type {} at index: {}, name: {}", storage_class_name(c.getType()),
                          index, name);
    }
  }
  // Copies the bytes out, so the vector stays valid after the statement moves on.
  static std::vector<std::uint8_t> blob(const SQLite::Column& c) {
    auto p = static_cast<const std::uint8_t*>(c.getBlob());
    return std::vector<std::uint8_t>(p, p + c.getBytes());
  }

  const SQLite::Statement& s_;
};

}  // namespace

// Built once on first use. Position is version: entry i runs when user_version is i and sets it to
// i + 1. New migrations therefore go at the end, because one inserted earlier would be skipped by
// files already at a later version.
const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list{
      {"0001_init", std::string(kInit)},
      {"0002_remote_exam", std::string(kRemoteExam)},
      {"0003_owner_era", std::string(kOwnerEra)},
  };
  return list;
}

// A file that never had it set, such as a new one, reports 0.
int user_version(SQLite::Database& conn) { return conn.execAndGet("PRAGMA user_version").getInt(); }

void run_migrations(SQLite::Database& conn, const std::vector<Migration>& list) {
  // Store errors on the way name the file, so that a damaged store can be
  // told from the user's other files.
  const std::string& path = conn.getFilename();
  auto at_path = [&](std::exception_ptr cause) { return Error::with_context(path, std::move(cause)); };

  int v = 0;
  try {
    v = user_version(conn);
  } catch (...) {
    throw at_path(std::current_exception());
  }
  // Versions only go up, so a file that is up to date needs no lock.
  if (v >= static_cast<int>(list.size())) return;

  for (size_t i = 0; i < list.size(); ++i) {
    if (static_cast<int>(i) < v) continue;
    const auto& m = list[i];
    // Another process may be migrating the same file. Taking the write lock
    // before looking at the version again makes it wait (busy timeout) for
    // that one's migration, and then find the work done.
    try {
      // BEGIN IMMEDIATE takes the write lock at once; a failure here, such as a busy timeout, is
      // thrown with the path and no migration name.
      conn.exec("BEGIN IMMEDIATE");
    } catch (...) {
      throw at_path(std::current_exception());
    }
    bool applied = false;
    try {
      try {
        v = user_version(conn);
      } catch (...) {
        throw at_path(std::current_exception());
      }
      // If another process finished this migration while we waited, v is now above i; the script
      // is skipped and the empty transaction just commits.
      if (v <= static_cast<int>(i)) {
        // The migration and its version step commit together or not at all.
        try {
          conn.exec(m.sql);
          conn.exec("PRAGMA user_version = " + std::to_string(i + 1));
        } catch (...) {
          throw Error::with_context("apply migration " + m.name,
                                    std::make_exception_ptr(at_path(std::current_exception())));
        }
        applied = true;
      }
      try {
        // COMMIT runs even when nothing was applied, to release the write lock.
        conn.exec("COMMIT");
      } catch (...) {
        throw Error::with_context("apply migration " + m.name,
                                  std::make_exception_ptr(at_path(std::current_exception())));
      }
    } catch (...) {
      // Autocommit 0 means a transaction is still open. The rollback's own result is ignored so
      // that the original error, not a rollback error, is rethrown.
      if (sqlite3_get_autocommit(conn.getHandle()) == 0) {
        // The failure may already have ended the transaction.
        sqlite3_exec(conn.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr);
      }
      throw;
    }
    // Logged only after the commit, and only for migrations this process applied.
    if (applied) log::info("vellix_core::db", "applied migration {}", m.name);
  }
}

const std::string_view kSessionColumns =
    "id, surface, seatId, username, displayName, configJson, questionIdsJson, answersJson, typedJson, "
    "current, startedAt, durationSec, timeUsedSec, status, submittedAt, resultJson, theoryJson, "
    "uploadedAt, serverSessionId, machine, ownerEra";

// Reads every Seat member but not the updatedAt column, which the struct has no field for. The
// ownerEra read needs 0003_owner_era applied; a file without it throws the invalid-column-name
// error.
Seat map_seat_row(const SQLite::Statement& row) {
  RowReader r(row);
  Seat s;
  s.id = r.text("id");
  s.number = r.integer("number");
  s.studentId = r.opt_text("studentId");
  s.username = r.opt_text("username");
  s.fullName = r.opt_text("fullName");
  s.className = r.opt_text("className");
  s.assignedAt = r.opt_text("assignedAt");
  s.assignedBy = r.opt_text("assignedBy");
  s.pinHash = r.opt_text("pinHash");
  s.pinFails = r.integer("pinFails");
  s.pinLockedUntil = r.opt_text("pinLockedUntil");
  s.spellingJson = r.opt_text("spellingJson");
  s.ownerEra = r.integer("ownerEra");
  return s;
}

Pack map_pack_row(const SQLite::Statement& row) {
  RowReader r(row);
  Pack p;
  p.id = r.text("id");
  p.exam = r.text("exam");
  p.subject = r.text("subject");
  p.version = r.text("version");
  p.questionCount = r.integer("questionCount");
  p.years = r.text("years");
  p.sizeBytes = r.integer("sizeBytes");
  // keySealed and downloadedAt are NULL on a row that only the catalogue wrote, and come back as
  // none.
  p.keySealed = r.opt_bytes("keySealed");
  p.downloadedAt = r.opt_text("downloadedAt");
  p.latestVersion = r.opt_text("latestVersion");
  p.latestCount = r.opt_integer("latestCount");
  p.latestSize = r.opt_integer("latestSize");
  return p;
}

Question map_question_row(const SQLite::Statement& row) {
  RowReader r(row);
  Question q;
  q.id = r.text("id");
  q.packId = r.text("packId");
  q.subject = r.text("subject");
  q.examType = r.text("examType");
  q.examYear = r.text("examYear");
  q.kind = r.text("kind");
  q.isAi = r.boolean("isAi");
  q.body = r.bytes("body");
  q.imageLocal = r.opt_text("imageLocal");
  return q;
}

Session map_session_row(const SQLite::Statement& row) {
  RowReader r(row);
  Session s;
  s.id = r.text("id");
  s.surface = r.text("surface");
  s.seatId = r.opt_text("seatId");
  s.username = r.opt_text("username");
  s.displayName = r.opt_text("displayName");
  s.configJson = r.text("configJson");
  s.questionIdsJson = r.text("questionIdsJson");
  s.answersJson = r.text("answersJson");
  s.typedJson = r.text("typedJson");
  s.current = r.integer("current");
  s.startedAt = r.text("startedAt");
  s.durationSec = r.integer("durationSec");
  s.timeUsedSec = r.number("timeUsedSec");
  s.status = r.text("status");
  s.submittedAt = r.opt_text("submittedAt");
  s.resultJson = r.opt_text("resultJson");
  s.theoryJson = r.opt_text("theoryJson");
  s.uploadedAt = r.opt_text("uploadedAt");
  s.serverSessionId = r.opt_text("serverSessionId");
  s.machine = r.opt_text("machine");
  s.ownerEra = r.integer("ownerEra");
  return s;
}

}  // namespace vellix::db
