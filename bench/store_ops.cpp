// Hot store paths of a running exam: saving progress on every answer or move,
// and finding the running session (desktop resume, learner heartbeat) with
// 5,000 finished sessions in the store. Each iteration is one whole call as a
// task sees it: queueing, the writer or a pooled reader, and the reply.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/engine.hpp"
#include "db/sessions.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace vellix;

constexpr int kFinished = 5000;
constexpr int kSeats = 40;

db::Session session(int i, std::string surface, std::optional<std::string> seat, bool running) {
  db::Session s;
  s.id = fmt::format("session-{:05}", i);
  s.surface = std::move(surface);
  s.seatId = std::move(seat);
  s.configJson = R"({"surface":"learn","exam":"jamb","subjects":["English Language","Physics"]})";
  s.questionIdsJson = R"(["q1","q2","q3"])";
  s.answersJson = "{}";
  s.typedJson = "{}";
  s.startedAt = fmt::format("2026-03-01T{:02}:{:02}:00.000Z", 8 + i / 3600 % 10, i / 60 % 60);
  s.durationSec = 7200;
  s.status = running ? "in_progress" : "submitted";
  if (!running) {
    s.submittedAt = s.startedAt;
    s.resultJson = R"({"total":40,"outOf":60})";
  }
  return s;
}

// One store for the whole program, filled once.
struct Store {
  std::filesystem::path dir;
  std::unique_ptr<Runtime> rt;
  std::unique_ptr<db::Db> db;

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellix-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    rt = std::make_unique<Runtime>(2, 4);
    db = std::make_unique<db::Db>(db::Db::open((dir / "vellix.db").string(), rt->blocking_executor()));
    for (int i = 0; i < kFinished; ++i) {
      bool learner = i % 2 == 1;
      rt->block_on(db::insert_session(
          *db, session(i, learner ? "learn" : "me",
                       learner ? std::optional(fmt::format("seat-{}", i % kSeats)) : std::nullopt, false)));
    }
    rt->block_on(db::insert_session(*db, session(kFinished, "me", std::nullopt, true)));
    rt->block_on(db::insert_session(*db, session(kFinished + 1, "learn", "seat-7", true)));
  }
  ~Store() {
    db.reset();
    rt->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_save_progress(benchmark::State& state) {
  auto& s = store();
  const std::string id = fmt::format("session-{:05}", kFinished);
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    s.rt->block_on(db::save_progress(*s.db, id, fmt::format(R"({{"q1":{}}})", n % 4), "{}", n % 3, 0.5 * n));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_save_progress)->UseRealTime();

// Arg 0: the desktop's own session (surface "me", no seat); arg 1: a
// learner's heartbeat (surface "learn" and the seat).
void BM_active_session(benchmark::State& state) {
  auto& s = store();
  const bool learner = state.range(0) == 1;
  for (auto _ : state) {
    auto found = s.rt->block_on(db::active_session(
        *s.db, learner ? "learn" : "me", learner ? std::optional<std::string>("seat-7") : std::nullopt));
    if (!found) state.SkipWithError("running session not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(learner ? "learn+seat" : "me");
}
BENCHMARK(BM_active_session)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
