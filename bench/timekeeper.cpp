// The timekeeper under load: 1,000 running, timed sessions.
//
//   (a) one tick over the 1,000 sessions (each tick writes every session's
//       time used): median and slowest of 20 ticks. Goal: under 250 ms.
//   (b) exam_answer, the desktop command body, answered by 8 tasks one answer
//       after another for 5 s while the timekeeper ticks without pause:
//       p50 and p99 of one answer. Goal: p99 under 25 ms.
//
//   bench_timekeeper [seconds]   (default 5)

#include "exam/timekeeper.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "bench_app.hpp"
#include "commands/exam_commands.hpp"

using namespace vellix;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 1000;
constexpr int kAnswerers = 8;
const std::vector<std::string> kSubjects = {"English Language", "Physics", "Chemistry", "Biology"};

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
}

}  // namespace

int main(int argc, char** argv) {
  log::init("warn");
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  bench::BenchApp s(8, 16);
  std::vector<std::string> ids;
  for (int q = 0; q < 180; ++q) ids.push_back(fmt::format("q{}-{:05}", q % 4, q));
  for (int i = 0; i < kSessions; ++i) {
    s.rt->block_on(db::insert_session(s.app->db, bench::running_session(i, kSubjects, ids)));
    s.app->timer_start(fmt::format("session-{:03}", i), 60.0);
  }

  // (a) ticks on their own.
  std::vector<double> ticks;
  for (int t = 0; t < 20; ++t) {
    auto t0 = Steady::now();
    s.rt->block_on(exam::timekeeper_tick(s.app));
    ticks.push_back(ms(Steady::now() - t0));
  }
  fmt::print("(a) one tick over {} sessions: median {:.1f} ms, slowest {:.1f} ms\n", kSessions,
             percentile(ticks, 0.5), percentile(ticks, 1.0));

  // (b) answers while the timekeeper ticks back to back.
  auto keeper = exam::Timekeeper::start(s.rt->executor(), s.app, std::chrono::milliseconds(1));
  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<int> failures{0};
  std::atomic<int> left{kAnswerers};
  std::promise<void> done;
  const auto until =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  for (int a = 0; a < kAnswerers; ++a) {
    s.rt->spawn([&, a]() -> awaitable<void> {
      std::vector<double> mine;
      for (int k = 0; Steady::now() < until; ++k) {
        auto t0 = Steady::now();
        try {
          co_await commands::exam_answer(s.app, fmt::format("session-{:03}", a * 100 + k % 100), ids[k % 180],
                                         k % 5, std::nullopt, k % 180);
        } catch (...) {
          ++failures;
        }
        mine.push_back(ms(Steady::now() - t0));
      }
      {
        std::lock_guard g(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      }
      if (--left == 0) done.set_value();
    });
  }
  done.get_future().wait();
  s.rt->block_on(keeper.stop());
  fmt::print("(b) exam_answer during ticks ({} answers, {} ticks, {} failed): p50 {:.2f} ms, p99 {:.2f} ms\n",
             latencies.size(), keeper.ticks(), failures.load(), percentile(latencies, 0.5),
             percentile(latencies, 0.99));
  return 0;
}
