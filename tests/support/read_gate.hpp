#pragma once
// Holds every read connection of a store, so that a test can stop work at
// one of its store reads, as a busy store (a full hall) would: the gate
// holds all four connections; the work's reads then wait in line, and the
// test lets them through one at a time (pass_one) or all at once (open).
// Holding reads never blocks the writer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <latch>
#include <memory>
#include <vector>

#include "db/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix::testing {

class ReadGate {
 public:
  // Holds every connection of `db`; waits (at most 20 s) until it does.
  ReadGate(Runtime& rt, db::Db db) : rt_(rt), db_(std::move(db)) {
    for (int i = 0; i < db::kReadConnections; ++i) hold();
    EXPECT_TRUE(eventually([&] { return running() == holds_.size() - next_; }));
  }
  ~ReadGate() { open(); }
  ReadGate(const ReadGate&) = delete;
  ReadGate& operator=(const ReadGate&) = delete;

  // Reads of others waiting for a connection.
  std::size_t waiting() const { return db_.pool().waiting() - (holds_.size() - next_ - running()); }

  // Lets the first read in line run and keeps the connection held after it:
  // a hold is queued behind that read, then the oldest hold let go (its
  // connection serves the line in order). Gives whether the read ran (it
  // was in line, and the connection is held again within 20 s).
  bool pass_one() {
    if (waiting() == 0) return false;
    const std::size_t before = running();
    hold();
    if (!eventually([&] { return db_.pool().waiting() >= 2; })) return false;
    let_go_oldest();
    return eventually([&] { return running() == before; });
  }

  // Lets every hold go: the reads in line run.
  void open() {
    while (next_ < holds_.size()) let_go_oldest();
  }

 private:
  struct Hold {
    std::promise<void> release;
    std::shared_ptr<std::latch> in = std::make_shared<std::latch>(1);
    bool running() const { return in->try_wait(); }
  };

  // Holds taken and not let go that are on a connection now.
  std::size_t running() const {
    std::size_t n = 0;
    for (std::size_t i = next_; i < holds_.size(); ++i) n += holds_[i]->running() ? 1 : 0;
    return n;
  }

  void hold() {
    auto h = std::make_unique<Hold>();
    auto gate = h->release.get_future().share();
    auto job = [gate, in = h->in](db::Connection&) {
      in->count_down();
      gate.wait_for(std::chrono::seconds(60));
    };
    rt_.spawn([db = db_, job]() -> awaitable<void> { co_await db.read(job); });
    holds_.push_back(std::move(h));
  }

  void let_go_oldest() {
    holds_[next_]->release.set_value();
    ++next_;
  }

  Runtime& rt_;
  db::Db db_;
  std::vector<std::unique_ptr<Hold>> holds_;
  std::size_t next_ = 0;  // holds before it have been let go
};

}  // namespace vellix::testing
