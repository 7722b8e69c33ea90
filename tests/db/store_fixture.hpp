#pragma once
// A real, migrated store in a temporary directory, with a runtime to drive
// the store operations, and a clock that tests can read back.

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "db/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace vellix::db::testing {

// Starts at 2026-03-01T09:00:00Z and moves on by `step` at every reading.
// Safe to read from any thread (the writer thread reads it).
class StepClock final : public Clock {
 public:
  explicit StepClock(std::chrono::milliseconds step = std::chrono::milliseconds(1)) : step_(step) {}
  SysTime now() const override { return at(n_.fetch_add(1)); }
  // The time of the k-th reading (0 for the first).
  SysTime at(std::int64_t k) const { return kStart + step_ * k; }
  std::string store_text(std::int64_t k) const { return format_store_time(at(k)); }

  static constexpr SysTime kStart{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} +
                                  std::chrono::hours{9}};

 private:
  std::chrono::milliseconds step_;
  mutable std::atomic<std::int64_t> n_{0};
};

class StoreFixture : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // Runs a statement of the test's own (set-up or fault injection) on the
  // writer connection.
  void exec(std::string sql) {
    run(db.write([sql = std::move(sql)](SQLite::Database& c) { c.exec(sql); }));
  }

  // The first column of the first row of a query of the test's own, as text
  // ("NULL" for NULL).
  std::string scalar(std::string sql) {
    return run(db.read([sql = std::move(sql)](SQLite::Database& c) -> std::string {
      SQLite::Statement q(c, sql);
      if (!q.executeStep()) return "<no row>";
      return q.getColumn(0).isNull() ? "NULL" : q.getColumn(0).getString();
    }));
  }

  // Every row of a query of the test's own, each as its columns' texts.
  std::vector<std::vector<std::string>> rows(std::string sql) {
    return run(db.read([sql = std::move(sql)](SQLite::Database& c) {
      SQLite::Statement q(c, sql);
      std::vector<std::vector<std::string>> out;
      while (q.executeStep()) {
        std::vector<std::string> row;
        for (int i = 0; i < q.getColumnCount(); ++i) {
          row.push_back(q.getColumn(i).isNull() ? "NULL" : q.getColumn(i).getString());
        }
        out.push_back(std::move(row));
      }
      return out;
    }));
  }

  vellix::testing::TempDir dir;
  Runtime rt{2, 4};
  Db db = Db::open(dir.file("vellix.db"), rt.blocking_executor());
  std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
};

}  // namespace vellix::db::testing
