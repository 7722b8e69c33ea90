/*
 * Checks the row mappers and table constraints on a bare connection migrated in SetUp, with no Db
 * or runtime involved. The one helper prepares a query, expects a row, and passes the statement to
 * a mapper such as map_pack_row, so tests see both the mapped values and any Error a mapper
 * throws.
 */
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "support/temp_dir.hpp"

namespace vellix::db {
namespace {

class RowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = open_connection(dir.file("vellix.db"), false);
    run_migrations(*conn);
  }
  template <class Mapper>
  auto one(const std::string& sql, Mapper map) {
    SQLite::Statement q(*conn, sql);
    EXPECT_TRUE(q.executeStep());
    return map(q);
  }
  vellix::testing::TempDir dir;
  // Declared after dir, so it is destroyed first and the connection closes before the directory
  // goes away.
  std::unique_ptr<Connection> conn;
};

// A pack inserted with only its key columns maps to a Pack whose other fields match the struct's
// defaults.
TEST_F(RowsTest, PackWithOnlyItsKeysReadsBackWithDefaults) {
  conn->exec("INSERT INTO Pack (id, exam, subject) VALUES ('jamb:Biology', 'jamb', 'Biology')");
  Pack p = one("SELECT * FROM Pack", map_pack_row);
  EXPECT_EQ(p, (Pack{.id = "jamb:Biology", .exam = "jamb", .subject = "Biology"}));
}

// An isAi value of 2 reads as true and 0 as false; stored timeUsedSec values "0" and "12.5" map to
// 0.0 and 12.5; a session without answers or seat maps to "{}" and no seat.
TEST_F(RowsTest, NumbersAndFlagsReadByTheirRules) {
  conn->exec("INSERT INTO Pack (id, exam, subject) VALUES ('p', 'jamb', 'S')");
  conn->exec(
      "INSERT INTO Question (id, packId, subject, examType, examYear, kind, isAi, body) VALUES "
      "('a', 'p', 'S', 'jamb', '2020', 'obj', 2, x'01'), ('b', 'p', 'S', 'jamb', '2020', 'obj', 0, x'02')");
  EXPECT_TRUE(one("SELECT * FROM Question WHERE id = 'a'", map_question_row).isAi);
  EXPECT_FALSE(one("SELECT * FROM Question WHERE id = 'b'", map_question_row).isAi);

  for (auto [stored, expected] : {std::pair{"0", 0.0}, std::pair{"12.5", 12.5}}) {
    conn->exec("DELETE FROM Session");
    conn->exec(std::string("INSERT INTO Session (id, surface, configJson, questionIdsJson, startedAt, "
                           "durationSec, status, timeUsedSec) VALUES ('s', 'me', '{}', '[]', 't', 60, "
                           "'in_progress', ") +
               stored + ")");
    auto s = one("SELECT " + std::string(kSessionColumns) + " FROM Session", map_session_row);
    EXPECT_EQ(s.timeUsedSec, expected);
    EXPECT_EQ(s.answersJson, "{}");
    EXPECT_FALSE(s.seatId.has_value());
  }
}

// A text body where a blob is expected fails with the column's index and name, and a missing
// subject column fails by name.
TEST_F(RowsTest, WrongStorageClassOrMissingColumnFailsTheRow) {
  conn->exec("INSERT INTO Pack (id, exam, subject) VALUES ('p', 'jamb', 'S')");
  conn->exec(
      "INSERT INTO Question (id, packId, subject, examType, examYear, kind, body) VALUES "
      "('a', 'p', 'S', 'jamb', '2020', 'obj', 'text body')");
  try {
    one("SELECT * FROM Question", map_question_row);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "Invalid column type Text at index: 7, name: body");
  }
  try {
    one("SELECT id, exam FROM Pack", map_pack_row);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "Invalid column name: subject");
  }
}

// Deleting a question leaves the packs alone, deleting a pack removes its questions, and a
// question naming an unknown pack is refused.
TEST_F(RowsTest, DeletingAPackDeletesItsQuestionsOnly) {
  conn->exec("INSERT INTO Pack (id, exam, subject) VALUES ('p', 'jamb', 'S'), ('q', 'waec', 'S')");
  conn->exec(
      "INSERT INTO Question (id, packId, subject, examType, examYear, kind, body) VALUES "
      "('a', 'p', 'S', 'jamb', '2020', 'obj', x'00'), ('b', 'q', 'S', 'waec', '2020', 'obj', x'00')");
  conn->exec("DELETE FROM Question WHERE id = 'b'");
  EXPECT_EQ(conn->execAndGet("SELECT count(*) FROM Pack").getInt(), 2);
  conn->exec("DELETE FROM Pack WHERE id = 'p'");
  EXPECT_EQ(conn->execAndGet("SELECT count(*) FROM Question").getInt(), 0);
  EXPECT_THROW(conn->exec("INSERT INTO Question (id, packId, subject, examType, examYear, kind, body) "
                          "VALUES ('c', 'nope', 'S', 'x', '1', 'obj', x'00')"),
               SQLite::Exception);
}

}  // namespace
}  // namespace vellix::db
