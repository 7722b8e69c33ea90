/*
 * Checks the prepared-statement cache of Connection on a migrated file holding two Setting rows. A
 * statement handed out by prepare goes back to the cache when its handle leaves scope, reset and
 * with its bindings cleared; any_busy walks every statement SQLite holds for the connection to
 * confirm that none is left mid-step. A statement still in use is not handed out twice, and the
 * cache stops keeping new texts once it holds kMaxCachedStatements.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/connection.hpp"
#include "db/schema.hpp"
#include "support/temp_dir.hpp"

namespace vellix::db {
namespace {

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = open_connection(dir.file("vellix.db"), false);
    // Migrations run first because they create the Setting table that the insert fills.
    run_migrations(*conn);
    conn->exec("INSERT INTO Setting (key, value) VALUES ('a', '1'), ('b', '2')");
  }
  // Whether any statement of the connection is still mid-way (holding a
  // read open, or a write unfinished).
  bool any_busy() const {
    // Starting from nullptr, sqlite3_next_stmt visits every statement prepared on the handle,
    // cached or not.
    for (sqlite3_stmt* s = sqlite3_next_stmt(conn->getHandle(), nullptr); s;
         s = sqlite3_next_stmt(conn->getHandle(), s)) {
      if (sqlite3_stmt_busy(s)) return true;
    }
    return false;
  }
  vellix::testing::TempDir dir;
  std::unique_ptr<Connection> conn;
};

TEST_F(StatementCacheTest, AStatementComesBackResetWithNothingBound) {
  const char* sql = "SELECT ?1, value FROM Setting ORDER BY key";
  const SQLite::Statement* first = nullptr;
  {
    auto q = conn->prepare(sql);
    first = &*q;
    q->bind(1, 42);
    ASSERT_TRUE(q->executeStep());  // left on its first row
    EXPECT_EQ(q->getColumn(0).getInt(), 42);
    EXPECT_TRUE(any_busy());
  }
  // Leaving the scope returned the statement and reset it, so no read stays open.
  EXPECT_FALSE(any_busy());
  auto q = conn->prepare(sql);
  // The same text gives back the very same statement object.
  EXPECT_EQ(&*q, first);
  ASSERT_TRUE(q->executeStep());
  // The earlier bind of 42 was cleared, so ?1 now reads NULL.
  EXPECT_TRUE(q->getColumn(0).isNull());
  EXPECT_EQ(q->getColumn(1).getString(), "1");
  EXPECT_EQ(conn->cached_statements(), 1u);
}

TEST_F(StatementCacheTest, AFailedStatementIsResetAndServesTheNextUse) {
  const char* sql = "INSERT INTO Setting (key, value) VALUES (?1, ?2)";
  {
    auto q = conn->prepare(sql);
    q->bind(1, "a");
    q->bind(2, "again");
    EXPECT_THROW(q->exec(), SQLite::Exception);  // primary key
  }
  // Even a failed exec leaves no statement busy.
  EXPECT_FALSE(any_busy());
  {
    auto q = conn->prepare(sql);
    q->bind(1, "c");
    q->bind(2, "3");
    EXPECT_EQ(q->exec(), 1);
  }
  EXPECT_EQ(
      conn->execAndGet("SELECT group_concat(key) FROM (SELECT key FROM Setting ORDER BY key)").getString(),
      "a,b,c");
}

TEST_F(StatementCacheTest, NestedUsesGetTheirOwnStatementAndTheCacheIsBounded) {
  const char* sql = "SELECT value FROM Setting WHERE key = ?1";
  {
    auto outer = conn->prepare(sql);
    outer->bind(1, "a");
    ASSERT_TRUE(outer->executeStep());
    auto inner = conn->prepare(sql);
    // While outer is held, the same text yields a second statement, so nested uses do not reset
    // each other.
    EXPECT_NE(&*inner, &*outer);
    inner->bind(1, "b");
    ASSERT_TRUE(inner->executeStep());
    EXPECT_EQ(outer->getColumn(0).getString(), "1");
    EXPECT_EQ(inner->getColumn(0).getString(), "2");
  }
  EXPECT_FALSE(any_busy());
  EXPECT_EQ(conn->cached_statements(), 1u);

  // Texts beyond the bound still work; they are not kept.
  for (std::size_t i = 0; i < Connection::kMaxCachedStatements + 10; ++i) {
    auto q = conn->prepare("SELECT " + std::to_string(i));
    ASSERT_TRUE(q->executeStep());
    EXPECT_EQ(q->getColumn(0).getInt64(), static_cast<std::int64_t>(i));
  }
  // The cache has filled to its bound, and the texts beyond it were prepared, used and then
  // dropped.
  EXPECT_EQ(conn->cached_statements(), Connection::kMaxCachedStatements);
  EXPECT_FALSE(any_busy());

  // A text that does not prepare leaves nothing behind.
  EXPECT_THROW(conn->prepare("SELECT FROM"), SQLite::Exception);
  // The failed prepare leaves the count unchanged.
  EXPECT_EQ(conn->cached_statements(), Connection::kMaxCachedStatements);
}

}  // namespace
}  // namespace vellix::db
