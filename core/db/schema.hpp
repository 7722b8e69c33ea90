#pragma once
// The store's schema: the ordered migration list and the row records that
// queries hand back, with their row mappers.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellix::db {

struct Migration {
  std::string name;
  std::string sql;
};

// 0001_init, 0002_remote_exam, then 0003_owner_era. The schema version (PRAGMA user_version)
// is the number of migrations applied.
const std::vector<Migration>& migrations();

// Brings the connection's schema up to date. Each migration runs together
// with its user_version step in one IMMEDIATE transaction that reads the
// version again first, so a failing migration leaves the store at its
// previous version, unchanged, and two processes migrating one new file
// apply each migration once (the second waits, then finds it done).
// A failing migration is thrown as "apply migration {name}" over the file's
// path and the store's error; a failing version read or lock as the path
// over the store's error. A user_version above the list's length (a newer
// file) runs nothing. Logs "applied migration {name}".
void run_migrations(SQLite::Database& conn, const std::vector<Migration>& list = migrations());

int user_version(SQLite::Database& conn);

// ---- row records -------------------------------------------------------

struct Seat {
  std::string id;
  std::int64_t number = 0;
  std::optional<std::string> studentId;
  std::optional<std::string> username;
  std::optional<std::string> fullName;
  std::optional<std::string> className;
  std::optional<std::string> assignedAt;
  std::optional<std::string> assignedBy;
  std::optional<std::string> pinHash;
  std::int64_t pinFails = 0;
  std::optional<std::string> pinLockedUntil;
  std::optional<std::string> spellingJson;
  // Raised by one each time the seat passes to another student (never for
  // its first owner, nor for a change of letter case).
  std::int64_t ownerEra = 0;
  bool operator==(const Seat&) const = default;
};

struct Pack {
  std::string id;
  std::string exam;
  std::string subject;
  std::string version;
  std::int64_t questionCount = 0;
  std::string years;
  std::int64_t sizeBytes = 0;
  std::optional<std::vector<std::uint8_t>> keySealed;
  std::optional<std::string> downloadedAt;
  std::optional<std::string> latestVersion;
  std::optional<std::int64_t> latestCount;
  std::optional<std::int64_t> latestSize;
  bool operator==(const Pack&) const = default;
};

struct Question {
  std::string id;
  std::string packId;
  std::string subject;
  std::string examType;
  std::string examYear;
  std::string kind;
  bool isAi = false;
  std::vector<std::uint8_t> body;
  std::optional<std::string> imageLocal;
  bool operator==(const Question&) const = default;
};

struct Session {
  std::string id;
  std::string surface;
  std::optional<std::string> seatId;
  std::optional<std::string> username;
  std::optional<std::string> displayName;
  std::string configJson;
  std::string questionIdsJson;
  std::string answersJson;
  std::string typedJson;
  std::int64_t current = 0;
  std::string startedAt;
  std::int64_t durationSec = 0;
  double timeUsedSec = 0;
  std::string status;
  std::optional<std::string> submittedAt;
  std::optional<std::string> resultJson;
  std::optional<std::string> theoryJson;
  std::optional<std::string> uploadedAt;
  std::optional<std::string> serverSessionId;
  std::optional<std::string> machine;
  // The seat's owner era of the learner who sat it (0 on the desktop, and
  // for rows stored before eras were kept).
  std::int64_t ownerEra = 0;
  bool operator==(const Session&) const = default;
};

// The twenty-one Session columns in record order, for explicit SELECT lists.
extern const std::string_view kSessionColumns;

// Row mappers: read the current row of a statement that selected every
// column of the table, by column name, in member order. A value of the wrong
// storage class throws the store's invalid-column-type error naming the
// column; a missing column throws the invalid-column-name error.
Seat map_seat_row(const SQLite::Statement& row);
Pack map_pack_row(const SQLite::Statement& row);
Question map_question_row(const SQLite::Statement& row);
Session map_session_row(const SQLite::Statement& row);

}  // namespace vellix::db
