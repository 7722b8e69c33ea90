// Store engine throughput: what the writer queue and the one-shot reply cost
// next to SQLite itself, and how fast pooled point reads are.
//
//   (a) raw autocommit inserts of a session-sized row on one connection
//   (b) the same inserts through Db::write from 64 concurrent tasks
//   (c) point reads through Db::read from 64 concurrent tasks, with the
//       connection's cached statement as the store operations use it
//   (d) the same point reads on one connection, the statement prepared once
//
// The line before last is the ratio (c)/(d): the four pooled readers should
// give at least twice what one plain connection does. The last line is the
// ratio (b)/(a); the goal is at least 0.6.
//   bench_store [inserts]   (default 20000)

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>

#include "base/log.hpp"
#include "base/random.hpp"
#include "db/connection.hpp"
#include "db/engine.hpp"
#include "db/schema.hpp"

using namespace vellix;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTasks = 64;
constexpr const char* kInsert =
    "INSERT INTO Session (id, surface, seatId, username, displayName, configJson, questionIdsJson, "
    "startedAt, durationSec, status, machine) VALUES (?1, 'learn', ?2, 'ada.obi', 'Ada Obi', ?3, ?4, "
    "'2026-03-01T09:30:05.123Z', 7200, 'in_progress', 'Phone at 192.168.1.20')";

const std::string kSelect = "SELECT " + std::string(db::kSessionColumns) + " FROM Session WHERE id = ?1";

struct Row {
  std::string config =
      R"({"surface":"learn","exam":"jamb","subjects":["English","Mathematics","Physics","Chemistry"],"year":null,"withTheory":false})";
  std::string ids;
  Row() {
    ids = "[";
    for (int i = 0; i < 180; ++i) ids += fmt::format("{}\"q-{:08}\"", i ? "," : "", i);
    ids += "]";
  }
};

void insert(SQLite::Database& c, const Row& row, const std::string& id) {
  SQLite::Statement q(c, kInsert);
  q.bind(1, id);
  q.bind(2, "seat-" + id.substr(0, 4));
  q.bind(3, row.config);
  q.bind(4, row.ids);
  q.exec();
}

std::filesystem::path fresh_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vellix-bench-{}-{}", name, getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  log::init("warn");
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const Row row;
  std::vector<std::string> ids;
  ids.reserve(n);
  for (int i = 0; i < n; ++i) ids.push_back(uuid_v4());

  // (a) raw SQLite on one connection, the same settings as the store's.
  double raw_rate;
  {
    auto dir = fresh_dir("raw");
    auto conn = db::open_connection((dir / "vellix.db").string(), false);
    db::run_migrations(*conn);
    auto t0 = Clock::now();
    for (const auto& id : ids) insert(*conn, row, id);
    raw_rate = n / seconds_since(t0);
    conn.reset();
    std::filesystem::remove_all(dir);
  }
  fmt::print("(a) raw autocommit inserts:      {:>10.0f} ops/s\n", raw_rate);

  Runtime rt;
  auto dir = fresh_dir("db");
  auto db = db::Db::open((dir / "vellix.db").string(), rt.blocking_executor());

  // (b) the same inserts through the writer queue from 64 tasks.
  double write_rate;
  {
    std::atomic<int> left{kTasks};
    std::promise<void> all_done;
    auto t0 = Clock::now();
    for (int t = 0; t < kTasks; ++t) {
      rt.spawn([&, t]() -> awaitable<void> {
        for (int i = t; i < n; i += kTasks) {
          auto job = [&row, id = ids[i]](SQLite::Database& c) { insert(c, row, id); };
          co_await db.write(std::move(job));
        }
        if (--left == 0) all_done.set_value();
      });
    }
    all_done.get_future().wait();
    write_rate = n / seconds_since(t0);
  }
  fmt::print("(b) Db::write inserts, 64 tasks: {:>10.0f} ops/s\n", write_rate);

  // (c) point reads of those rows through the read pool from 64 tasks.
  double read_rate;
  {
    std::atomic<int> left{kTasks};
    std::atomic<long> found{0};
    std::promise<void> all_done;
    auto t0 = Clock::now();
    for (int t = 0; t < kTasks; ++t) {
      rt.spawn([&, t]() -> awaitable<void> {
        for (int i = t; i < n; i += kTasks) {
          auto query = [id = ids[i]](db::Connection& c) {
            auto stmt = c.prepare(kSelect);
            auto& q = *stmt;
            q.bind(1, id);
            return q.executeStep() ? db::map_session_row(q).durationSec : 0;
          };
          if (co_await db.read(std::move(query)) == 7200) ++found;
        }
        if (--left == 0) all_done.set_value();
      });
    }
    all_done.get_future().wait();
    read_rate = n / seconds_since(t0);
    if (found != n) fmt::print("warning: {} of {} rows found\n", found.load(), n);
  }
  fmt::print("(c) Db::read point reads, 64 tasks: {:>7.0f} ops/s\n", read_rate);

  // (d) the same reads on one plain connection, the statement prepared once.
  double raw_read_rate;
  {
    auto conn = db::open_connection((dir / "vellix.db").string(), true);
    SQLite::Statement q(*conn, kSelect);
    long hits = 0;
    auto t0 = Clock::now();
    for (const auto& id : ids) {
      q.reset();
      q.bind(1, id);
      if (q.executeStep() && db::map_session_row(q).durationSec == 7200) ++hits;
    }
    raw_read_rate = n / seconds_since(t0);
    if (hits != n) fmt::print("warning: {} of {} rows found\n", hits, n);
  }
  fmt::print("(d) raw point reads, 1 connection: {:>8.0f} ops/s\n", raw_read_rate);

  rt.stop();
  std::filesystem::remove_all(dir);
  fmt::print("ratio (c)/(d): {:.2f}\n", read_rate / raw_read_rate);
  fmt::print("ratio (b)/(a): {:.2f}\n", write_rate / raw_rate);
  return 0;
}
