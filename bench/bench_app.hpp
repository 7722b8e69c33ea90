#pragma once
// A throwaway App over a fresh store in a temporary folder, for benchmarks.

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "db/sessions.hpp"
#include "records/exam_config.hpp"
#include "records/json_form.hpp"
#include "records/session_view.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"

namespace vellix::bench {

struct BenchApp {
  std::filesystem::path dir;
  std::unique_ptr<Runtime> rt;
  crypto::Key32 data_key = random_key();
  std::shared_ptr<App> app;

  BenchApp(unsigned workers, unsigned blocking) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellix-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    rt = std::make_unique<Runtime>(workers, blocking);
    app = std::make_shared<App>(App::Parts{
        .db = db::Db::open((dir / "vellix.db").string(), rt->blocking_executor()),
        .data_dir = dir,
        .pictures_dir = dir / "pictures",
        .device_key = crypto::SigningKey::from_seed(random_key()),
        .data_key = data_key,
        .port = 8080,
    });
  }
  ~BenchApp() {
    app.reset();
    rt->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;
};

// A running learner session "session-{i:03}" of jamb over `subjects` with
// the question ids given.
inline db::Session running_session(int i, const std::vector<std::string>& subjects,
                                   const std::vector<std::string>& ids, std::int64_t duration_sec = 7200) {
  db::Session row;
  row.id = fmt::format("session-{:03}", i);
  row.surface = "learn";
  row.seatId = fmt::format("seat-{:03}", i);
  row.configJson =
      json_form::to_text(records::ExamConfig{"learn", records::ExamKind::jamb, subjects, {}, false});
  row.questionIdsJson = records::question_ids_text(ids);
  row.answersJson = "{}";
  row.typedJson = "{}";
  row.startedAt = "2026-03-01T09:00:00.000Z";
  row.durationSec = duration_sec;
  row.status = "in_progress";
  return row;
}

}  // namespace vellix::bench
