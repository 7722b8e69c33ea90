/*
 * Submits one exam session while holding its lock. It reads the row and, if the session is no
 * longer in progress, returns that session's status unchanged. Otherwise it marks the stored
 * answers, stops the session's timer and caps the time used, then stores the result. If the store
 * fails, the timer is restarted from the stopped reading and the error is rethrown. After a
 * successful store it appends a usage event, tries an activity line, and rereads the row to build
 * the view.
 */
#include "exam/submit.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "db/packs.hpp"
#include "db/sessions.hpp"
#include "exam/marking.hpp"
#include "exam/questions.hpp"
#include "records/result.hpp"
#include "state/app.hpp"
#include "usage/usage_log.hpp"

namespace vellix::exam {

namespace {
constexpr std::string_view kTarget = "vellix_core::exam";
// Seconds a session may be stored as used beyond its allowance.
constexpr double kGraceSeconds = 60.0;
}  // namespace

awaitable<records::SessionView> submit_session(std::shared_ptr<App> app, std::string session_id,
                                               bool automatic) {
  SessionLock lock = co_await lock_session(app, session_id);
  std::optional<db::Session> row = co_await db::get_session(app->db, session_id);
  if (!row) throw Error("Exam not found.");
  // An overlapping second submission ends here, after the first has finished the session, so
  // nothing is written twice.
  if (row->status != kInProgress) co_return co_await session_status(app, std::move(*row));

  records::ExamConfig config = records::read_config(row->configJson);
  std::vector<std::string> ids = records::read_question_ids(row->questionIdsJson);
  SessionQuestions questions = co_await session_questions(app, config, std::move(ids));
  records::ResultView result = mark_session(config.exam, questions, records::parse_answers(row->answersJson),
                                            records::parse_typed(row->typedJson));

  // The timer's reading wins over the stored time; either is capped at the allowance plus grace,
  // e.g. durationSec 1800 allows at most 1860.
  std::optional<double> stopped = app->timer_stop(session_id);
  double used =
      std::min(stopped.value_or(row->timeUsedSec), static_cast<double>(row->durationSec) + kGraceSeconds);
  std::string submitted_at = format_store_time(app->clock().now());
  std::string status = automatic ? "auto_submitted" : "submitted";
  std::string result_json = records::result_text(result);

  try {
    co_await db::finish_session(app->db, session_id, status, submitted_at, std::move(result_json), used);
  } catch (...) {
    // Still in progress: keep timing it, so the timekeeper goes on seeing it.
    if (stopped) app->timer_start(session_id, *stopped);
    throw;
  }

  std::string data = usage::usage_data(
      nlohmann::json{{"outOf", result.outOf}, {"session", session_id}, {"total", result.total}});
  std::string kind(automatic ? usage::kSessionAutoSubmit : usage::kSessionSubmit);
  // An error here propagates with the session already stored as finished, and no activity line is
  // written.
  co_await usage::append_usage(app->db, std::move(kind), row->seatId, std::move(data), app->clock_ptr());

  std::string line = fmt::format("{} finished {} ({} of {}).", row->displayName.value_or(""),
                                 exam_label(config.exam), result.total, result.outOf);
  try {
    co_await db::add_activity(app->db, std::move(line), app->clock_ptr());
  } catch (const std::exception& e) {
    log::warn(kTarget, "activity line for {}: {}", session_id, e.what());
  }

  // Reread so the view reflects the stored status, result and time used.
  std::optional<db::Session> after = co_await db::get_session(app->db, session_id);
  if (!after) throw Error("Exam not found.");
  co_return session_view_of(*app, *after, questions);
}

}  // namespace vellix::exam
