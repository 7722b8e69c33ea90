// The exam engine's pack paths. Four downloaded packs of 5,000 sealed
// questions each (jamb English Language, Physics, Chemistry, Biology).
//
//   BM_open_pack_cold           open_pack of one pack with the cache
//                               forgotten: the Pack and Question reads, the
//                               unsealing and reading of every body, and the
//                               index. Goal: under 150 ms.
//   BM_ensure_pack_questions    ensure_pack_questions of a four-subject
//                               session of 180 ids with every pack cached:
//                               what each view, answer and submission pays.
//                               Goal: under 1 ms.
//   BM_pack_questions_read      the store's share of a cold open: reading
//                               the pack's 5,000 Question rows alone.
//   BM_mark_session             marking that four-subject session of 180
//                               questions, every one answered. Goal: under
//                               1 ms.
//   BM_mark_session_with_text   the same and its resultJson text: the
//                               submission's share of the work in memory.
//   BM_record_answer            200 sessions answered at once, each by one
//                               learner answering 10 questions one after
//                               another, on a runtime of 8 workers: answers
//                               per second and the 99th percentile of one
//                               answer's time (answers_per_s, p99_us). Goal:
//                               at least 5,000 answers/s on 8 cores.
//
// Each iteration is one whole call as a task sees it, driven from outside the
// runtime (so it includes handing the task to a worker and back).

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "base/random.hpp"
#include "bench_app.hpp"
#include "crypto/seal.hpp"
#include "db/packs.hpp"
#include "db/sessions.hpp"
#include "exam/marking.hpp"
#include "exam/open_pack.hpp"
#include "exam/questions.hpp"
#include "exam/session.hpp"
#include "records/json_form.hpp"
#include "records/pack.hpp"
#include "records/session_view.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"

namespace {

using namespace vellix;

constexpr int kQuestions = 5000;
const std::vector<std::string> kSubjects = {"English Language", "Physics", "Chemistry", "Biology"};

std::string words(int n, int seed) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("word{} ", (seed * 31 + i * 7) % 997);
  return out;
}

// Stores one downloaded pack the way a download leaves it.
void write_pack(SQLite::Database& c, const crypto::Key32& data_key, const std::string& subject, int tag) {
  const std::string pid = "jamb:" + subject;
  crypto::Key32 pack_key = random_key();
  SQLite::Transaction tx(c);
  SQLite::Statement pack(c,
                         "INSERT INTO Pack (id, exam, subject, version, questionCount, years, sizeBytes, "
                         "keySealed, downloadedAt) VALUES (?1, 'jamb', ?2, '1', ?3, '2010 to 2024', 0, ?4, "
                         "'2026-03-01T09:00:00.000Z')");
  auto sealed_key = crypto::seal(data_key, std::span<const std::uint8_t>(pack_key));
  pack.bind(1, pid);
  pack.bind(2, subject);
  pack.bind(3, kQuestions);
  pack.bind(4, sealed_key.data(), static_cast<int>(sealed_key.size()));
  pack.exec();
  SQLite::Statement q(c,
                      "INSERT INTO Question (id, packId, subject, examType, examYear, kind, isAi, body) "
                      "VALUES (?1, ?2, ?3, 'jamb', ?4, 'obj', 0, ?5)");
  for (int i = 0; i < kQuestions; ++i) {
    records::Body body{.question = words(30, i),
                       .options = {words(4, i + 1), words(4, i + 2), words(4, i + 3), words(4, i + 4)},
                       .answer = "B",
                       .explanation = words(30, i + 5),
                       .image_url = i % 10 == 0
                                        ? std::optional(fmt::format("https://cdn.example.org/{}.png", i))
                                        : std::nullopt};
    auto sealed = crypto::seal(pack_key, json_form::to_text(body));
    q.bind(1, fmt::format("q{}-{:05}", tag, i));
    q.bind(2, pid);
    q.bind(3, subject);
    q.bind(4, std::to_string(2010 + i % 15));  // years mixed, as a pack may arrive
    q.bind(5, sealed.data(), static_cast<int>(sealed.size()));
    q.exec();
    q.reset();
  }
  tx.commit();
  crypto::wipe(pack_key);
}

struct Store : bench::BenchApp {
  db::Session session;

  Store() : BenchApp(2, 4) {
    for (std::size_t s = 0; s < kSubjects.size(); ++s) {
      rt->block_on(app->db.write([key = data_key, subject = kSubjects[s], tag = static_cast<int>(s)](
                                     SQLite::Database& c) { write_pack(c, key, subject, tag); }));
    }
    // 60 English questions and 40 of each other subject, spread over the packs.
    std::vector<std::string> ids;
    for (int s = 0; s < 4; ++s) {
      int count = s == 0 ? 60 : 40;
      for (int i = 0; i < count; ++i) ids.push_back(fmt::format("q{}-{:05}", s, i * 97 % kQuestions));
    }
    session.id = "bench";
    session.configJson =
        json_form::to_text(records::ExamConfig{"me", records::ExamKind::jamb, kSubjects, {}, false});
    session.questionIdsJson = records::question_ids_text(ids);
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_open_pack_cold(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) {
    s.app->forget_open_pack("jamb:Physics");
    auto pack = s.rt->block_on(exam::open_pack(s.app, "jamb:Physics"));
    if (pack->size() != kQuestions) state.SkipWithError("pack did not open whole");
    benchmark::DoNotOptimize(pack);
  }
}
BENCHMARK(BM_open_pack_cold)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

void BM_ensure_pack_questions(benchmark::State& state) {
  auto& s = store();
  for (const auto& subject : kSubjects) s.rt->block_on(exam::open_pack(s.app, "jamb:" + subject));
  for (auto _ : state) {
    auto questions = s.rt->block_on(exam::ensure_pack_questions(s.session, s.app));
    if (questions.size() != 180) state.SkipWithError("wrong number of questions");
    benchmark::DoNotOptimize(questions);
  }
}
BENCHMARK(BM_ensure_pack_questions)->Unit(benchmark::kMicrosecond);

// The same measured inside the task, without handing it to a worker and
// back.
void BM_ensure_pack_questions_in_task(benchmark::State& state) {
  auto& s = store();
  for (const auto& subject : kSubjects) s.rt->block_on(exam::open_pack(s.app, "jamb:" + subject));
  for (auto _ : state) {
    auto timed = [&s]() -> awaitable<double> {
      auto start = std::chrono::steady_clock::now();
      auto questions = co_await exam::ensure_pack_questions(s.session, s.app);
      auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (questions.size() != 180) throw std::runtime_error("wrong number of questions");
      co_return took;
    };
    state.SetIterationTime(s.rt->block_on(timed));
  }
}
BENCHMARK(BM_ensure_pack_questions_in_task)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The part of a cold open that is the store's: reading the 5,000 Question
// rows alone.
void BM_pack_questions_read(benchmark::State& state) {
  auto& s = store();
  for (auto _ : state) {
    auto rows = s.rt->block_on(db::pack_questions(s.app->db, "jamb:Physics"));
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_pack_questions_read)->Unit(benchmark::kMicrosecond)->MinTime(3.0)->UseRealTime();

void BM_mark_session(benchmark::State& state) {
  auto& s = store();
  auto questions = s.rt->block_on(exam::ensure_pack_questions(s.session, s.app));
  if (questions.size() != 180) state.SkipWithError("wrong number of questions");
  records::Answers answers;
  int i = 0;
  for (const auto& q : questions) answers[q.id] = i++ % 5;
  for (auto _ : state) {
    auto result = exam::mark_session(records::ExamKind::jamb, questions, answers, {});
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_mark_session)->Unit(benchmark::kMicrosecond);

void BM_mark_session_with_text(benchmark::State& state) {
  auto& s = store();
  auto questions = s.rt->block_on(exam::ensure_pack_questions(s.session, s.app));
  records::Answers answers;
  int i = 0;
  for (const auto& q : questions) answers[q.id] = i++ % 5;
  for (auto _ : state) {
    auto text = records::result_text(exam::mark_session(records::ExamKind::jamb, questions, answers, {}));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_mark_session_with_text)->Unit(benchmark::kMicrosecond);

// A store of 200 running sessions of 180 questions each, on a runtime of 8
// workers. Answering reads and writes the Session row only; no pack is
// opened.
struct AnswerStore : bench::BenchApp {
  static constexpr int kSessions = 200;
  static constexpr int kQuestions = 180;
  std::vector<std::string> ids;

  AnswerStore() : BenchApp(8, 16) {
    for (int q = 0; q < kQuestions; ++q) ids.push_back(fmt::format("q{}-{:05}", q % 4, q));
    for (int i = 0; i < kSessions; ++i)
      rt->block_on(db::insert_session(app->db, bench::running_session(i, kSubjects, ids)));
  }
};

void BM_record_answer(benchmark::State& state) {
  static AnswerStore s;
  constexpr int kPerSession = 10;
  std::vector<double> latencies;  // seconds, of every answer of every iteration
  std::mutex mu;
  std::int64_t answers = 0;
  double seconds = 0;
  int round = 0;
  for (auto _ : state) {
    std::promise<void> all_done;
    std::atomic<int> left{AnswerStore::kSessions};
    std::atomic<int> failures{0};
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < AnswerStore::kSessions; ++i) {
      s.rt->spawn([&, i, round]() -> awaitable<void> {
        std::vector<double> mine;
        mine.reserve(kPerSession);
        for (int k = 0; k < kPerSession; ++k) {
          int q = (round * kPerSession + k + i) % AnswerStore::kQuestions;
          auto t0 = std::chrono::steady_clock::now();
          try {
            co_await exam::record_answer(s.app, fmt::format("session-{:03}", i), s.ids[q], (i + k) % 5,
                                         std::nullopt, q);
          } catch (...) {
            ++failures;
          }
          mine.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        {
          std::lock_guard g(mu);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
        }
        if (--left == 0) all_done.set_value();
      });
    }
    all_done.get_future().wait();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    seconds += took;
    if (failures) state.SkipWithError("an answer failed");
    answers += AnswerStore::kSessions * kPerSession;
    ++round;
  }
  std::sort(latencies.begin(), latencies.end());
  double p99 = latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  state.counters["answers_per_s"] = seconds > 0 ? static_cast<double>(answers) / seconds : 0;
  state.counters["p99_us"] = p99 * 1e6;
  state.counters["p50_us"] = latencies.empty() ? 0 : latencies[latencies.size() / 2] * 1e6;
}
BENCHMARK(BM_record_answer)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
