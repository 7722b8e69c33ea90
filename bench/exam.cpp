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
//
// Each iteration is one whole call as a task sees it, driven from outside the
// runtime (so it includes handing the task to a worker and back).

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/random.hpp"
#include "crypto/seal.hpp"
#include "db/packs.hpp"
#include "exam/open_pack.hpp"
#include "exam/questions.hpp"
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

struct Store {
  std::filesystem::path dir;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<App> app;
  db::Session session;

  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellix-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    rt = std::make_unique<Runtime>(2, 4);
    crypto::Key32 data_key = random_key();
    app = std::make_shared<App>(App::Parts{
        .db = db::Db::open((dir / "vellix.db").string(), rt->blocking_executor()),
        .data_dir = dir,
        .pictures_dir = dir / "pictures",
        .device_key = crypto::SigningKey::from_seed(random_key()),
        .data_key = data_key,
        .port = 8080,
    });
    for (std::size_t s = 0; s < kSubjects.size(); ++s) {
      rt->block_on(app->db.write([data_key, subject = kSubjects[s], tag = static_cast<int>(s)](
                                     SQLite::Database& c) { write_pack(c, data_key, subject, tag); }));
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
  ~Store() {
    app.reset();
    rt->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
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

}  // namespace

BENCHMARK_MAIN();
