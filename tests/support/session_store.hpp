#pragma once
// Sessions over a real, migrated store: the pack-store fixture with a
// monotonic clock the test moves (session timers), helpers to store session
// rows and an account, and readers of the usage log and activity list.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/packs.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "records/account.hpp"
#include "records/json_form.hpp"
#include "records/result.hpp"
#include "records/session_view.hpp"
#include "state/app.hpp"
#include "support/pack_store.hpp"

namespace vellix::testing {

// A monotonic clock that moves only when the test says so. Safe to read
// from any thread while the test moves it.
class ManualMonotonic final : public MonotonicClock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(ns_.load())); }
  void advance(double seconds) { ns_ += static_cast<std::int64_t>(seconds * 1e9); }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000'000};
};

// "{prefix}1" ... "{prefix}{n}".
inline std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

inline std::vector<TestQuestion> questions_of(const std::vector<std::string>& ids, std::string kind = "obj") {
  std::vector<TestQuestion> out;
  for (const auto& id : ids) out.push_back({.id = id, .kind = kind});
  return out;
}

inline std::string config_text(std::string exam, std::vector<std::string> subjects, bool withTheory = false,
                               std::string surface = "me") {
  records::ExamConfig config;
  config.surface = std::move(surface);
  config.exam = *json_form::try_from_text<records::ExamKind>("\"" + exam + "\"");
  config.subjects = std::move(subjects);
  config.withTheory = withTheory;
  return json_form::to_text(config);
}

// A result of two subjects; its corrections: one objective question per
// subject, answered right, and the theory questions given, waiting.
inline records::ResultView two_subject_result(const std::vector<std::string>& waiting = {}) {
  records::ResultView r;
  r.bySubject = {{.name = "English Language", .right = 1, .total = 1, .score = 40},
                 {.name = "Literature", .right = 1, .total = 1, .score = 10}};
  r.total = 50;
  r.outOf = 200;
  r.correct = 2;
  r.theoryPending = static_cast<std::int64_t>(waiting.size());
  r.corrections = {{.questionId = "o1", .subject = "English Language", .kind = "obj", .status = "correct"},
                   {.questionId = "o2", .subject = "Literature", .kind = "obj", .status = "correct"}};
  for (const auto& id : waiting) {
    r.corrections.push_back(
        {.questionId = id, .subject = "Literature", .kind = "theory", .status = "waiting"});
  }
  return r;
}

// A finished desktop session of English Language and Literature, its
// result two_subject_result().
inline db::Session finished_desktop_session(std::string id, std::optional<std::string> submittedAt) {
  db::Session s;
  s.id = std::move(id);
  s.surface = "me";
  s.configJson = config_text("jamb", {"English Language", "Literature"});
  s.questionIdsJson = R"(["o1","o2"])";
  s.answersJson = R"({"o1":1,"o2":1})";
  s.typedJson = "{}";
  s.startedAt = "2026-03-01T09:00:00.000Z";
  s.durationSec = 3600;
  s.timeUsedSec = 600;
  s.status = "submitted";
  s.submittedAt = std::move(submittedAt);
  s.resultJson = records::result_text(two_subject_result());
  return s;
}

class SessionStoreFixture : public PackStoreFixture {
 protected:
  SessionStoreFixture() {
    // The first store is ended and waited for, so its last checkpoint never
    // runs beside the new store's first writes ("database is locked").
    app->db.shutdown();
    app.reset();
    app = app_on(rt);
  }

  // A fresh App over this fixture's store, its work on `runtime`, timed by
  // `mono`: what a restart of the program gives.
  std::shared_ptr<App> app_on(Runtime& runtime) {
    return make_test_app(dir, runtime, {.port = kPort, .data_key = data_key, .monotonic = mono});
  }

  // A running session of the desktop with its questions; 3600 s allowed.
  db::Session session_row(std::string id, std::string configJson, const std::vector<std::string>& ids) {
    return desktop_session_row(std::move(id), std::move(configJson), records::question_ids_text(ids));
  }

  void insert(db::Session s) { run(db::insert_session(app->db, std::move(s))); }

  db::Session row(const std::string& id) {
    auto r = run(db::get_session(app->db, id));
    if (!r) throw std::runtime_error("no session " + id);
    return *r;
  }

  void set_me(records::Me me) { run(db::set_json_setting(app->db, db::setting::kMe, std::move(me))); }

  std::vector<db::UsageRow> usage() { return run(db::unacked_usage(app->db, 100000)); }
  std::vector<db::ActivityLine> activity() { return run(db::recent_activity(app->db, 100000)); }

  std::shared_ptr<ManualMonotonic> mono = std::make_shared<ManualMonotonic>();
};

}  // namespace vellix::testing
