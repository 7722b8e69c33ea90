// How the store engine stops with work queued: handles dropped, the runtime
// stopped or destroyed while writes and reads wait.

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "db/connection.hpp"
#include "db/engine.hpp"
#include "db/settings.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix::db {
namespace {

using vellix::testing::eventually;
using vellix::testing::TempDir;
using namespace std::chrono_literals;

// A writer job that holds the writer thread until the gate opens.
struct WriterGate {
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();

  auto job() {
    return [this](SQLite::Database&) {
      holding.set_value();
      gate.wait();
    };
  }
  bool wait_holding() { return holding.get_future().wait_for(20s) == std::future_status::ready; }
};

// A writer job that tells when the writer reached it.
auto reached(std::shared_ptr<std::promise<void>> p) {
  return [p](SQLite::Database&) { p->set_value(); };
}

int settings_in_file(const std::string& file) {
  auto conn = open_connection(file, true);
  return conn->execAndGet("SELECT count(*) FROM Setting").getInt();
}

constexpr int kQueued = 100;

TEST(EngineStopTest, WritesQueuedWhenTheLastHandleGoesStillRun) {
  TempDir dir;
  const std::string file = dir.file("vellix.db");
  Runtime rt(1, 1);
  WriterGate writer;
  auto flushed = std::make_shared<std::promise<void>>();
  {
    // The callers run on a context of their own, which goes away with them:
    // after it, no handle to the store is left, only the queued jobs.
    std::optional<asio::io_context> callers(std::in_place);
    std::optional<Db> db(Db::open(file, rt.blocking_executor()));
    asio::co_spawn(*callers, db->write(writer.job()), asio::detached);
    callers->poll();
    ASSERT_TRUE(writer.wait_holding());
    for (int i = 0; i < kQueued; ++i) {
      asio::co_spawn(*callers, set_setting(*db, "k" + std::to_string(i), "v"), asio::detached);
    }
    asio::co_spawn(*callers, db->write(reached(flushed)), asio::detached);
    callers->poll();
    ASSERT_EQ(db->queued_writes(), static_cast<std::size_t>(kQueued + 1));
    db.reset();
    callers.reset();
  }
  writer.release.set_value();
  ASSERT_EQ(flushed->get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(settings_in_file(file), kQueued);
}

TEST(EngineStopTest, TheRuntimeCanGoBeforeTheWriterHasWorkedThroughItsQueue) {
  TempDir dir;
  const std::string file = dir.file("vellix.db");
  std::optional<Runtime> rt(std::in_place, 2, 1);
  auto db = Db::open(file, rt->blocking_executor());
  WriterGate writer;
  rt->spawn(db.write(writer.job()));
  ASSERT_TRUE(writer.wait_holding());
  std::atomic<int> answered{0};
  for (int i = 0; i < kQueued; ++i) {
    rt->spawn([db, i, &answered]() -> awaitable<void> {
      co_await set_setting(db, "k" + std::to_string(i), "v");
      ++answered;
    });
  }
  // The marker goes in last: the writers run on two workers, so only their
  // being queued orders them before it.
  ASSERT_TRUE(eventually([&] { return db.queued_writes() == static_cast<std::size_t>(kQueued); }));
  auto flushed = std::make_shared<std::promise<void>>();
  rt->spawn(db.write(reached(flushed)));
  ASSERT_TRUE(eventually([&] { return db.queued_writes() == static_cast<std::size_t>(kQueued + 1); }));

  // Every caller waits for a reply that the writer will send into a runtime
  // that no longer exists.
  rt.reset();
  writer.release.set_value();
  ASSERT_EQ(flushed->get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(answered.load(), 0);
  EXPECT_EQ(settings_in_file(file), kQueued);

  // The writer is still there for a runtime of today.
  Runtime next(1, 1);
  next.block_on(set_setting(db, "after", "v"));
  EXPECT_EQ(settings_in_file(file), kQueued + 1);
}

TEST(EngineStopTest, ARuntimeStoppedWithReadsQueuedEndsCleanly) {
  TempDir dir;
  std::optional<Runtime> rt(std::in_place, 2, 1);
  auto blocking = rt->blocking_executor();
  auto db = Db::open(dir.file("vellix.db"), blocking);

  // The only blocking thread is busy; when it is let go it stops its pool,
  // so the reads queued behind it never run.
  std::promise<void> busy, release;
  auto gate = release.get_future().share();
  asio::post(blocking, [&busy, gate, blocking] {
    busy.set_value();
    gate.wait();
    asio::query(blocking, asio::execution::context).stop();
  });
  ASSERT_EQ(busy.get_future().wait_for(20s), std::future_status::ready);

  std::atomic<int> finished{0};
  std::atomic<int> ran{0};
  for (int i = 0; i < 6; ++i) {
    auto query = [&ran](SQLite::Database& c) {
      ++ran;
      return c.execAndGet("SELECT 1").getInt();
    };
    rt->spawn([db, query, &finished]() -> awaitable<void> {
      co_await db.read(query);
      ++finished;
    });
  }
  // Four on their way to the blocking pool with a connection each, two in
  // line for a connection.
  ASSERT_TRUE(eventually([&] { return db.pool().waiting() == 2; }));
  EXPECT_EQ(db.pool().available(), 0u);

  release.set_value();
  rt.reset();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(finished.load(), 0);
  EXPECT_EQ(db.pool().available(), 4u);
  EXPECT_EQ(db.pool().waiting(), 0u);
}

TEST(EngineStopTest, ShutdownDrainsTheQueueAndJoinsTheWriter) {
  TempDir dir;
  const std::string file = dir.file("vellix.db");
  Runtime rt(2, 1);
  auto db = Db::open(file, rt.blocking_executor());
  WriterGate writer;
  rt.spawn(db.write(writer.job()));
  ASSERT_TRUE(writer.wait_holding());
  std::atomic<int> answered{0};
  for (int i = 0; i < kQueued; ++i) {
    rt.spawn([db, i, &answered]() -> awaitable<void> {
      co_await set_setting(db, "k" + std::to_string(i), "v");
      ++answered;
    });
  }
  ASSERT_TRUE(eventually([&] { return db.queued_writes() == static_cast<std::size_t>(kQueued); }));

  // Shutdown waits for the held job and for every job behind it.
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    Db(db).shutdown();
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());
  writer.release.set_value();
  stopper.join();
  EXPECT_EQ(db.queued_writes(), 0u);
  EXPECT_EQ(settings_in_file(file), kQueued);
  EXPECT_TRUE(eventually([&] { return answered.load() == kQueued; }));

  // The writer is gone for good; a second shutdown returns at once.
  try {
    rt.block_on(set_setting(db, "after", "v"));
    ADD_FAILURE() << "a write after shutdown was taken";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "writer task is gone");
  }
  db.shutdown();
  EXPECT_EQ(settings_in_file(file), kQueued);
}

// The store's end leaves the store file alone: reads under way finish, the
// read connections close, then the writer checkpoints the write-ahead log
// and closes last, so SQLite removes the log and the shared-memory file.
// Every store call after it fails with an error, at once.
TEST(EngineStopTest, ShutdownWaitsForTheReadsUnderWayAndLeavesTheStoreFileAlone) {
  TempDir dir;
  const std::string file = dir.file("vellix.db");
  Runtime rt(2, 2);
  auto db = Db::open(file, rt.blocking_executor());
  for (int i = 0; i < 3; ++i) rt.block_on(set_setting(db, "k" + std::to_string(i), "v"));

  std::promise<void> reading, release;
  auto gate = release.get_future().share();
  auto held = [&reading, gate](SQLite::Database& c) {
    reading.set_value();
    gate.wait();
    return c.execAndGet("SELECT count(*) FROM Setting").getInt();
  };
  auto counted = asio::co_spawn(rt.executor(), db.read(held), asio::use_future);
  ASSERT_EQ(reading.get_future().wait_for(20s), std::future_status::ready);

  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    Db(db).shutdown();
    returned = true;
  });
  // New reads are refused while the one under way still holds its connection.
  auto count = [](SQLite::Database& c) { return c.execAndGet("SELECT count(*) FROM Setting").getInt(); };
  auto refused = [&] {
    auto read = asio::co_spawn(rt.executor(), db.read(count), asio::use_future);
    if (read.wait_for(20s) != std::future_status::ready) return false;
    try {
      read.get();
      return false;
    } catch (const std::exception& e) {
      return std::string(e.what()) == "the store is closed";
    }
  };
  EXPECT_TRUE(eventually(refused));
  // The free connections close one by one after the pool refuses; the one
  // under way stays open until its read returns.
  EXPECT_TRUE(eventually([&] { return db.pool().open_connections() == 1u; }));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(db.pool().open_connections(), 1u);

  release.set_value();
  stopper.join();
  ASSERT_EQ(counted.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(counted.get(), 3);
  EXPECT_EQ(db.pool().open_connections(), 0u);
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    files.insert(entry.path().filename().string());
  }
  EXPECT_EQ(files, std::set<std::string>{"vellix.db"});
  EXPECT_EQ(settings_in_file(file), 3);

  auto write = asio::co_spawn(rt.executor(), set_setting(db, "after", "v"), asio::use_future);
  ASSERT_EQ(write.wait_for(20s), std::future_status::ready);
  try {
    write.get();
    ADD_FAILURE() << "a write after shutdown was taken";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "writer task is gone");
  }
}

}  // namespace
}  // namespace vellix::db
