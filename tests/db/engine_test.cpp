#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <future>
#include <latch>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "db/engine.hpp"
#include "db/schema.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix::db {
namespace {

using testing::TempDir;
using testing::eventually;

std::vector<std::string> names_of(SQLite::Database& c, const char* type) {
  SQLite::Statement q(c, "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  q.bind(1, type);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  Runtime rt{2, 8};
  std::string path = dir.file("vellix.db");
};

TEST_F(StoreTest, FreshFileMigratesToVersionTwoAndSecondOpenIsANoOp) {
  {
    log::Capture cap;
    auto db = Db::open(path, rt.blocking_executor());
    auto applied = cap.lines();
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0], "INFO vellix_core::db: applied migration 0001_init");
    EXPECT_EQ(applied[1], "INFO vellix_core::db: applied migration 0002_remote_exam");
  }
  log::Capture cap;
  auto db = Db::open(path, rt.blocking_executor());
  EXPECT_TRUE(cap.lines().empty());

  auto check = [](SQLite::Database& c) {
    EXPECT_EQ(user_version(c), 2);
    EXPECT_EQ(names_of(c, "table"), (std::vector<std::string>{"Activity", "Pack", "Question", "RemoteExam",
                                                              "Seat", "Session", "Setting", "UsageLog"}));
    EXPECT_EQ(names_of(c, "index"),
              (std::vector<std::string>{"Question_pack", "RemoteExam_at", "Seat_username", "Session_seat",
                                        "Session_status", "Session_upload"}));
    EXPECT_EQ(c.execAndGet("PRAGMA journal_mode").getString(), "wal");
    EXPECT_EQ(c.execAndGet("PRAGMA foreign_keys").getInt(), 1);
    EXPECT_EQ(c.execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
    EXPECT_EQ(c.execAndGet("PRAGMA busy_timeout").getInt(), 10000);
    EXPECT_EQ(c.execAndGet("PRAGMA temp_store").getInt(), 2);  // MEMORY
    return c.execAndGet("PRAGMA query_only").getInt();
  };
  EXPECT_EQ(rt.block_on(db.read(check)), 1);
  EXPECT_EQ(rt.block_on(db.write(check)), 0);
}

TEST_F(StoreTest, FailedMigrationLeavesVersionAndSchemaAsTheyWere) {
  auto conn = open_connection(path, false);
  std::vector<Migration> list{migrations()[0],
                              {"0002_broken", "CREATE TABLE Half (x INTEGER); CREATE TABLE Broken (;"}};
  try {
    run_migrations(*conn, list);
    FAIL() << "expected the broken migration to fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "apply migration 0002_broken");
    EXPECT_NE(e.chain().find("syntax error"), std::string::npos) << e.chain();
  }
  EXPECT_EQ(user_version(*conn), 1);
  auto tables = names_of(*conn, "table");
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "Half"), 0);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "Setting"), 1);

  // The next start, with the real list, carries on from version 1.
  log::Capture cap;
  run_migrations(*conn);
  EXPECT_EQ(user_version(*conn), 2);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_TRUE(cap.contains("applied migration 0002_remote_exam"));
}

TEST_F(StoreTest, NewerFileRunsNothing) {
  {
    auto conn = open_connection(path, false);
    conn->exec("PRAGMA user_version = 7");
  }
  auto conn = open_connection(path, false);
  run_migrations(*conn);
  EXPECT_EQ(user_version(*conn), 7);
  EXPECT_TRUE(names_of(*conn, "table").empty());
}

TEST_F(StoreTest, OpenFailuresCarryTheirContext) {
  std::string bad = dir.file("missing/dir/vellix.db");
  try {
    Db::open(bad, rt.blocking_executor());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "open " + bad);
  }
}

TEST_F(StoreTest, ReadConnectionsRefuseWrites) {
  auto db = Db::open(path, rt.blocking_executor());
  auto insert = [](SQLite::Database& c) { c.exec("INSERT INTO Setting (key, value) VALUES ('k', 'v')"); };
  EXPECT_THROW(rt.block_on(db.read(insert)), SQLite::Exception);
  rt.block_on(db.write(insert));
  auto count = [](SQLite::Database& c) { return c.execAndGet("SELECT count(*) FROM Setting").getInt(); };
  EXPECT_EQ(rt.block_on(db.read(count)), 1);
}

TEST_F(StoreTest, FailingJobsReachTheirCallerAndLaterJobsStillRun) {
  auto db = Db::open(path, rt.blocking_executor());
  auto bad_sql = [](SQLite::Database& c) { c.exec("INSERT INTO Nowhere VALUES (1)"); };
  auto thrown = [](SQLite::Database&) -> int { throw 42; };
  EXPECT_THROW(rt.block_on(db.write(bad_sql)), SQLite::Exception);
  EXPECT_THROW(rt.block_on(db.write(thrown)), int);
  auto ok = [](SQLite::Database& c) { return c.execAndGet("SELECT 7").getInt(); };
  EXPECT_EQ(rt.block_on(db.write(ok)), 7);
}

TEST_F(StoreTest, FullQueueMakesTheNextWriterWaitWithoutBlockingOtherTasks) {
  auto db = Db::open(path, rt.blocking_executor());
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> writer_blocked{false};

  // Hold the writer inside one job, then fill the queue behind it.
  auto hold = [gate, &writer_blocked](SQLite::Database&) {
    writer_blocked = true;
    gate.wait();
  };
  rt.spawn([&]() -> awaitable<void> { co_await db.write(hold); });
  ASSERT_TRUE(eventually([&] { return writer_blocked.load(); }));

  std::atomic<int> sent{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 1025; ++i) {
    auto insert = [i](SQLite::Database& c) {
      SQLite::Statement q(c, "INSERT INTO Activity (at, text) VALUES ('t', ?1)");
      q.bind(1, std::to_string(i));
      q.exec();
    };
    rt.spawn([&db, &done, insert]() -> awaitable<void> {
      co_await db.write(insert);
      ++done;
    });
    ++sent;
  }
  ASSERT_TRUE(eventually([&] { return db.queued_writes() == 1025; }));

  // Other tasks still run while writers wait for room.
  auto other = []() -> awaitable<int> { co_return 5; };
  EXPECT_EQ(rt.block_on(other()), 5);
  EXPECT_EQ(done.load(), 0);

  release.set_value();
  ASSERT_TRUE(eventually([&] { return done.load() == 1025; }));
  auto count = [](SQLite::Database& c) { return c.execAndGet("SELECT count(*) FROM Activity").getInt(); };
  EXPECT_EQ(rt.block_on(db.read(count)), 1025);
}

TEST_F(StoreTest, WritesOnAClosedQueueFailAndQueuedJobsStillRun) {
  auto db = Db::open(path, rt.blocking_executor());
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<bool> writer_blocked{false};
  auto hold = [gate, &writer_blocked](SQLite::Database&) {
    writer_blocked = true;
    gate.wait();
  };
  std::atomic<bool> queued_ran{false};
  auto queued = [&queued_ran](SQLite::Database& c) {
    c.exec("INSERT INTO Setting (key, value) VALUES ('after', 'close')");
    queued_ran = true;
  };
  rt.spawn([&]() -> awaitable<void> { co_await db.write(hold); });
  ASSERT_TRUE(eventually([&] { return writer_blocked.load(); }));
  rt.spawn([&]() -> awaitable<void> { co_await db.write(queued); });
  ASSERT_TRUE(eventually([&] { return db.queued_writes() == 1; }));
  db.close();
  release.set_value();
  ASSERT_TRUE(eventually([&] { return queued_ran.load(); }));

  auto noop = [](SQLite::Database&) {};
  try {
    rt.block_on(db.write(noop));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "writer task is gone");
  }
}

TEST_F(StoreTest, ReadsAlwaysReturnTheirConnectionAndTheLastReturnedIsHandedOutFirst) {
  auto db = Db::open(path, rt.blocking_executor());
  auto failing = [](SQLite::Database& c) { return c.execAndGet("SELECT * FROM Nowhere").getInt(); };
  for (int i = 0; i < 10; ++i) EXPECT_THROW(rt.block_on(db.read(failing)), SQLite::Exception);
  EXPECT_EQ(db.pool().available(), 4u);

  auto who = [](SQLite::Database& c) { return static_cast<const void*>(&c); };
  auto first = rt.block_on(db.read(who));
  EXPECT_EQ(rt.block_on(db.read(who)), first);
}

TEST_F(StoreTest, AFifthConcurrentReadWaitsForAFreeConnection) {
  auto db = Db::open(path, rt.blocking_executor());
  std::latch four_in(4);
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    auto hold = [&four_in, gate](SQLite::Database&) {
      four_in.count_down();
      gate.wait();
    };
    rt.spawn([&, hold]() -> awaitable<void> {
      co_await db.read(hold);
      ++finished;
    });
  }
  four_in.wait();
  EXPECT_EQ(db.pool().available(), 0u);
  std::atomic<bool> fifth_done{false};
  auto fifth = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
  rt.spawn([&]() -> awaitable<void> {
    co_await db.read(fifth);
    fifth_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fifth_done.load());
  release.set_value();
  ASSERT_TRUE(eventually([&] { return fifth_done.load() && finished == 4; }));
  EXPECT_EQ(db.pool().available(), 4u);
}

TEST_F(StoreTest, ConcurrentWritesAreAppliedInOneOrder) {
  auto db = Db::open(path, rt.blocking_executor());
  std::atomic<int> done{0};
  for (int i = 0; i < 64; ++i) {
    auto bump = [](SQLite::Database& c) {
      int n = 0;
      SQLite::Statement q(c, "SELECT value FROM Setting WHERE key = 'n'");
      if (q.executeStep()) n = std::stoi(q.getColumn(0).getString());
      SQLite::Statement w(c, "INSERT INTO Setting (key, value) VALUES ('n', ?1) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
      w.bind(1, std::to_string(n + 1));
      w.exec();
    };
    rt.spawn([&, bump]() -> awaitable<void> {
      co_await db.write(bump);
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return done == 64; }));
  auto get = [](SQLite::Database& c) { return c.execAndGet("SELECT value FROM Setting WHERE key = 'n'").getString(); };
  EXPECT_EQ(rt.block_on(db.read(get)), "64");
}

}  // namespace
}  // namespace vellix::db
