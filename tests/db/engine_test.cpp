#include "db/engine.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "db/connection.hpp"
#include "db/schema.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix::db {
namespace {

using testing::eventually;
using testing::TempDir;

// Lists the schema objects of one type from sqlite_master, sorted by name; the NOT LIKE filter
// drops SQLite's own objects such as automatic indexes, so comparisons see only what the
// migrations created.
std::vector<std::string> names_of(SQLite::Database& c, const char* type) {
  SQLite::Statement q(
      c, "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  q.bind(1, type);
  std::vector<std::string> out;
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  return out;
}

// Gives each test its own temp directory and runtime; path is declared after dir, so it is built
// from a directory that already exists.
class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  Runtime rt{2, 8};
  std::string path = dir.file("vellix.db");
};

// The first open must log exactly the three migrations in order, and a second open of the same
// file must log nothing, because user_version already reads 3.
TEST_F(StoreTest, FreshFileMigratesToVersionThreeAndSecondOpenIsANoOp) {
  {
    log::Capture cap;
    auto db = Db::open(path, rt.blocking_executor());
    auto applied = cap.lines();
    ASSERT_EQ(applied.size(), 3u);
    EXPECT_EQ(applied[0], "INFO vellix_core::db: applied migration 0001_init");
    EXPECT_EQ(applied[1], "INFO vellix_core::db: applied migration 0002_remote_exam");
    EXPECT_EQ(applied[2], "INFO vellix_core::db: applied migration 0003_owner_era");
  }
  log::Capture cap;
  auto db = Db::open(path, rt.blocking_executor());
  EXPECT_TRUE(cap.lines().empty());

  auto check = [](SQLite::Database& c) {
    EXPECT_EQ(user_version(c), 3);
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

// The broken step creates Half and then hits a syntax error, so Half's absence shows that the step
// was rolled back as a whole while step one stayed applied.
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
  // The version stays at 1, the last migration that succeeded, so a later run resumes from step
  // two.
  EXPECT_EQ(user_version(*conn), 1);
  auto tables = names_of(*conn, "table");
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "Half"), 0);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "Setting"), 1);

  // The next start, with the real list, carries on from version 1.
  log::Capture cap;
  run_migrations(*conn);
  EXPECT_EQ(user_version(*conn), 3);
  ASSERT_EQ(cap.lines().size(), 2u);
  EXPECT_TRUE(cap.contains("applied migration 0002_remote_exam"));
  EXPECT_TRUE(cap.contains("applied migration 0003_owner_era"));
}

// A file already at version 7, above every known migration, is left as it is: nothing runs and no
// table appears.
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

// The missing parent directories make open fail, and the error's display text names only the
// operation and the path.
TEST_F(StoreTest, OpenFailuresCarryTheirContext) {
  std::string bad = dir.file("missing/dir/vellix.db");
  try {
    Db::open(bad, rt.blocking_executor());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "open " + bad);
  }
}

// The same insert throws on a read connection, because those are query_only, and succeeds on the
// writer, so the count afterwards is exactly 1.
TEST_F(StoreTest, ReadConnectionsRefuseWrites) {
  auto db = Db::open(path, rt.blocking_executor());
  auto insert = [](SQLite::Database& c) { c.exec("INSERT INTO Setting (key, value) VALUES ('k', 'v')"); };
  EXPECT_THROW(rt.block_on(db.read(insert)), SQLite::Exception);
  rt.block_on(db.write(insert));
  auto count = [](SQLite::Database& c) { return c.execAndGet("SELECT count(*) FROM Setting").getInt(); };
  EXPECT_EQ(rt.block_on(db.read(count)), 1);
}

// Both an SQLite error and an arbitrary thrown int reach the awaiting caller with their own types,
// and the writer still serves the next job.
TEST_F(StoreTest, FailingJobsReachTheirCallerAndLaterJobsStillRun) {
  auto db = Db::open(path, rt.blocking_executor());
  auto bad_sql = [](SQLite::Database& c) { c.exec("INSERT INTO Nowhere VALUES (1)"); };
  auto thrown = [](SQLite::Database&) -> int { throw 42; };
  EXPECT_THROW(rt.block_on(db.write(bad_sql)), SQLite::Exception);
  EXPECT_THROW(rt.block_on(db.write(thrown)), int);
  auto ok = [](SQLite::Database& c) { return c.execAndGet("SELECT 7").getInt(); };
  EXPECT_EQ(rt.block_on(db.write(ok)), 7);
}

// One held job pins the writer; 1025 more writers then pile up behind it, and the test checks that
// the runtime still runs unrelated tasks while they wait.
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
  // Each insert carries its own index as text, so the final row count shows that none of the 1025
  // writes was lost or run twice.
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
  // The test expects queued_writes to count every one of the 1025 waiting writers while the first
  // job is still held.
  ASSERT_TRUE(eventually([&] { return db.queued_writes() == 1025; }));

  // Other tasks still run while writers wait for room.
  auto other = []() -> awaitable<int> { co_return 5; };
  // The unrelated coroutine completes, but done is still 0, which shows that no write ran past the
  // held job.
  EXPECT_EQ(rt.block_on(other()), 5);
  EXPECT_EQ(done.load(), 0);

  // Opening the gate lets the held job return, and then all 1025 queued writes drain.
  release.set_value();
  ASSERT_TRUE(eventually([&] { return done.load() == 1025; }));
  auto count = [](SQLite::Database& c) { return c.execAndGet("SELECT count(*) FROM Activity").getInt(); };
  EXPECT_EQ(rt.block_on(db.read(count)), 1025);
}

// Shows that close stops new writes but still drains the jobs already accepted.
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
  // close comes before the gate opens, so the queued job was accepted before the close and must
  // still run afterwards.
  db.close();
  release.set_value();
  ASSERT_TRUE(eventually([&] { return queued_ran.load(); }));

  auto noop = [](SQLite::Database&) {};
  try {
    // A write submitted after the close fails with the writer-gone error instead of waiting.
    rt.block_on(db.write(noop));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "writer task is gone");
  }
}

// Ten failing reads must each return their connection, leaving all four available; then two reads
// in a row see the same connection address, because the connection returned last is handed out
// first.
TEST_F(StoreTest, ReadsAlwaysReturnTheirConnectionAndTheLastReturnedIsHandedOutFirst) {
  auto db = Db::open(path, rt.blocking_executor());
  auto failing = [](SQLite::Database& c) { return c.execAndGet("SELECT * FROM Nowhere").getInt(); };
  for (int i = 0; i < 10; ++i) EXPECT_THROW(rt.block_on(db.read(failing)), SQLite::Exception);
  EXPECT_EQ(db.pool().available(), 4u);

  auto who = [](SQLite::Database& c) { return static_cast<const void*>(&c); };
  auto first = rt.block_on(db.read(who));
  EXPECT_EQ(rt.block_on(db.read(who)), first);
}

// Holds `n` reads on their connections until the gate opens.
struct HeldReads {
  // Counted down once by each read that has started on its connection; the constructor waits on
  // it, so all n reads hold connections before construction finishes.
  std::latch in;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> finished{0};

  // Spawns n reads that block inside their jobs on the gate, each one holding its connection until
  // the gate opens.
  HeldReads(Runtime& rt, Db& db, int n) : in(n) {
    for (int i = 0; i < n; ++i) {
      auto hold = [this](SQLite::Database&) {
        in.count_down();
        gate.wait();
      };
      rt.spawn([this, &db, hold]() -> awaitable<void> {
        co_await db.read(hold);
        ++finished;
      });
    }
    in.wait();
  }
  // Opens the gate if the test has not; set_value throws future_error when the test already
  // released it, and that error is swallowed so the destructor never throws.
  ~HeldReads() {
    try {
      release.set_value();
    } catch (const std::future_error&) {
    }
  }
};

TEST_F(StoreTest, ReadsWaitingForAConnectionParkNoThreadAndRunInArrivalOrder) {
  // Four blocking threads for the four held reads, one more for anything
  // else: waiting reads must not take it.
  Runtime small(2, 5);
  auto db = Db::open(path, small.blocking_executor());
  // Three held reads plus one more take all four connections, and last can be released on its own
  // later.
  HeldReads held(small, db, 3);
  HeldReads last(small, db, 1);
  EXPECT_EQ(db.pool().available(), 0u);

  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> done{0};
  // Eight reads queue for a connection; each one must show up in waiting before the next is
  // spawned, which fixes its place in the line.
  for (int i = 0; i < 8; ++i) {
    auto query = [i, &mu, &order](SQLite::Database& c) {
      std::lock_guard g(mu);
      order.push_back(i);
      return c.execAndGet("SELECT 1").getInt();
    };
    small.spawn([&, query]() -> awaitable<void> {
      co_await db.read(query);
      ++done;
    });
    // One at a time, so that their arrival order is known.
    ASSERT_TRUE(eventually([&] { return db.pool().waiting() == static_cast<std::size_t>(i + 1); }));
  }

  // The fifth blocking thread is free for other blocking work.
  auto other = [pool = small.blocking_executor()]() -> awaitable<int> {
    co_return co_await run_blocking(pool, [] { return 9; });
  };
  // This blocking job finishes while eight reads wait, which shows that the waiting reads do not
  // occupy the fifth blocking thread.
  EXPECT_EQ(small.block_on(other), 9);
  EXPECT_EQ(done.load(), 0);

  // One connection comes free: it serves the whole line, in order.
  last.release.set_value();
  // Freeing the single connection held by last is enough for all eight waiting reads to run, in
  // the order they arrived.
  ASSERT_TRUE(eventually([&] { return done == 8 && last.finished == 1; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  held.release.set_value();
  ASSERT_TRUE(eventually([&] { return held.finished == 3; }));
  // After every hold is released, all four connections are back and nobody is waiting.
  EXPECT_EQ(db.pool().available(), 4u);
  EXPECT_EQ(db.pool().waiting(), 0u);
}

// Shows that when the blocking pool is stopped and then destroyed, all six reads fail with the
// join error and the pool gets its connections back.
TEST_F(StoreTest, ReadsFailWithTheJoinErrorWhenTheBlockingPoolGoesAway) {
  // The reads' blocking pool is stopped before they come and destroyed while
  // they wait (four on their way to it, two in line for a connection).
  std::optional<asio::thread_pool> blocking(std::in_place, 1);
  // The pool is stopped and joined before the open, so any read job posted to it never runs.
  blocking->stop();
  blocking->join();
  auto db = Db::open(path, blocking->get_executor());

  std::mutex mu;
  std::vector<std::string> texts;
  std::promise<void> all;
  for (int i = 0; i < 6; ++i) {
    auto query = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
    rt.spawn([&, query]() -> awaitable<void> {
      std::string text = "no error";
      try {
        co_await db.read(query);
      } catch (const Error& e) {
        text = e.display();
      }
      // Only the task that pushes the sixth text sets the promise; the size check happens under
      // mu, so exactly one task sees 6.
      bool last = false;
      {
        std::lock_guard g(mu);
        texts.push_back(text);
        last = texts.size() == 6;
      }
      if (last) all.set_value();
    });
  }
  // Two reads waiting means the other four have taken connections and sit on the stopped pool.
  ASSERT_TRUE(eventually([&] { return db.pool().waiting() == 2; }));
  blocking.reset();

  // The 20-second bound turns a hang into a test failure.
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(texts, std::vector<std::string>(6, "read task join error: blocking task was cancelled"));
  EXPECT_EQ(db.pool().available(), 4u);
  EXPECT_EQ(db.pool().waiting(), 0u);
}

// Sixty-four read-modify-write jobs on one counter end at 64 only if no two of them interleave, so
// the result shows that writes apply one at a time.
TEST_F(StoreTest, ConcurrentWritesAreAppliedInOneOrder) {
  auto db = Db::open(path, rt.blocking_executor());
  std::atomic<int> done{0};
  for (int i = 0; i < 64; ++i) {
    auto bump = [](SQLite::Database& c) {
      int n = 0;
      SQLite::Statement q(c, "SELECT value FROM Setting WHERE key = 'n'");
      if (q.executeStep()) n = std::stoi(q.getColumn(0).getString());
      SQLite::Statement w(c,
                          "INSERT INTO Setting (key, value) VALUES ('n', ?1) "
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
  auto get = [](SQLite::Database& c) {
    return c.execAndGet("SELECT value FROM Setting WHERE key = 'n'").getString();
  };
  EXPECT_EQ(rt.block_on(db.read(get)), "64");
}

// In both cases a job leaves a BEGIN without COMMIT, either by throwing or by returning; the
// engine must log it and roll it back, so 'half' never lands while the next write commits.
TEST_F(StoreTest, ATransactionAJobLeavesOpenIsRolledBackAndLaterWritesLast) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"fails half-way", true}, Case{"returns without COMMIT", false}}) {
    SCOPED_TRACE(c.name);
    TempDir own;
    const std::string file = own.file("vellix.db");
    auto db = Db::open(file, rt.blocking_executor());
    log::Capture cap;
    auto half = [throws = c.throws](SQLite::Database& conn) {
      conn.exec("BEGIN");
      conn.exec("INSERT INTO Setting (key, value) VALUES ('half', 'x')");
      if (throws) throw Error("half-way");
    };
    if (c.throws) {
      EXPECT_THROW(rt.block_on(db.write(half)), Error);
    } else {
      rt.block_on(db.write(half));
    }
    auto kept = [](SQLite::Database& conn) {
      conn.exec("INSERT INTO Setting (key, value) VALUES ('kept', 'y')");
    };
    rt.block_on(db.write(kept));
    // The rollback is reported by the error line the writer logs before its next job.
    EXPECT_TRUE(cap.contains("ERROR vellix_core::db: a writer job left a transaction open; rolling it back"));

    auto keys = [](SQLite::Database& conn) {
      // coalesce turns the NULL that group_concat gives on an empty table into an empty string.
      return conn.execAndGet("SELECT coalesce(group_concat(key), '') FROM Setting").getString();
    };
    // Visible to the readers, and to a connection of its own.
    EXPECT_EQ(rt.block_on(db.read(keys)), "kept");
    // A separate connection sees the same single key, so 'kept' was really committed and is not
    // just visible inside the writer's transaction.
    auto fresh = open_connection(file, true);
    EXPECT_EQ(keys(*fresh), "kept");
  }
}

// Two threads open their own connections to one new file and migrate it at the same moment, in 20
// fresh rounds; if either migration ran twice, the rows would read 1,2,2 or the version would be
// off.
TEST(MigrationRaceTest, TwoWritersMigratingOneNewFileApplyEachMigrationOnce) {
  // The second migration has no CREATE that would fail if it ran twice, so
  // a double application shows in the rows.
  const std::vector<Migration> list{
      {"0001_once", "CREATE TABLE Once (n INTEGER NOT NULL); INSERT INTO Once VALUES (1);"},
      {"0002_once", "INSERT INTO Once VALUES (2);"},
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    TempDir own;
    const std::string file = own.file("vellix.db");
    // The latch releases both threads together, so their migrations overlap as closely as
    // possible.
    std::latch start(2);
    std::string errors[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        try {
          auto conn = open_connection(file, false);
          run_migrations(*conn, list);
        } catch (const std::exception& e) {
          errors[t] = error_chain(e);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    auto conn = open_connection(file, true);
    EXPECT_EQ(user_version(*conn), 2);
    // The inner ORDER BY gives group_concat a fixed order to join.
    EXPECT_EQ(conn->execAndGet("SELECT group_concat(n) FROM (SELECT n FROM Once ORDER BY n)").getString(),
              "1,2");
  }
}

}  // namespace
}  // namespace vellix::db
