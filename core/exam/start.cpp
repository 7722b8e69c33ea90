#include "exam/start.hpp"

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "db/sessions.hpp"
#include "exam/choice.hpp"
#include "exam/open_pack.hpp"
#include "exam/questions.hpp"
#include "exam/rules.hpp"
#include "exam/session.hpp"
#include "exam/submit.hpp"
#include "records/json_form.hpp"
#include "state/app.hpp"
#include "usage/usage_log.hpp"

namespace vellix::exam {

namespace {

constexpr std::string_view kTarget = "vellix_core::exam";

// The start lock's key: the surface, and the seat when there is one. The
// unit separator cannot be confused with text of either.
std::string start_key(const std::string& surface, const std::optional<std::string>& seat) {
  std::string key = surface;
  if (seat) {
    key += '\x1f';
    key += *seat;
  }
  return key;
}

}  // namespace

records::ExamConfig desktop_exam_config(records::ExamConfig sent) {
  sent.surface = kDesktopSurface;
  return sent;
}

records::ExamConfig learner_exam_config(const records::StartReq& body) {
  return records::ExamConfig{kLearnSurface, body.exam, body.subjects, body.year,
                             body.exam == records::ExamKind::waec && body.withTheory};
}

awaitable<records::SessionView> start_session(std::shared_ptr<App> app, records::ExamConfig config,
                                              SessionOwner owner) {
  KeyedAsyncMutex::Guard start_lock = co_await app->start_locks.lock(start_key(config.surface, owner.seatId));

  // Everything that can refuse the start comes first, so a refused start
  // leaves the running session as it was.
  validate_exam_config(config);

  std::vector<std::string> ids;
  for (const auto& subject : serving_order(config.subjects)) {
    OpenPackPtr pack;
    try {
      pack = co_await open_pack(app, pack_id_for(config.exam, subject));
    } catch (const std::exception&) {
      throw Error::format("{} is not downloaded on this computer yet.", subject);
    }
    std::vector<QuestionRecord> chosen =
        select_questions(config.exam, subject, config.year, config.withTheory, pack->questions());
    if (chosen.empty()) {
      throw Error::format("No {} questions are on this computer for that year. Download the questions first.",
                          subject);
    }
    for (auto& q : chosen) ids.push_back(std::move(q.id));
  }

  // Close the session still running on this surface and seat: a learner's
  // own only, never one a former owner of the seat left running. How the
  // close ends does not stop the start.
  std::optional<std::string> running_owner;
  if (owner.seatId) running_owner = owner.username;
  std::optional<db::Session> running =
      co_await db::active_session(app->db, config.surface, owner.seatId, std::move(running_owner));
  if (running) {
    try {
      co_await submit_session(app, running->id, true);
    } catch (const std::exception& e) {
      log::debug(kTarget, "closing {} before a new start: {}", running->id, e.what());
    }
  }

  db::Session row;
  row.startedAt = format_store_time(app->clock().now());
  row.id = uuid_v4();
  row.surface = config.surface;
  row.seatId = owner.seatId;
  row.username = owner.username;
  row.displayName = owner.displayName;
  row.configJson = json_form::to_text(config);
  row.questionIdsJson = records::question_ids_text(ids);
  row.answersJson = "{}";
  row.typedJson = "{}";
  row.current = 0;
  row.durationSec = exam_duration_secs(config);
  row.timeUsedSec = 0.0;
  row.status = std::string(kInProgress);
  row.machine = owner.machine;
  co_await db::insert_session(app->db, row);

  app->timer_start(row.id, 0.0);

  nlohmann::json data{{"exam", records::exam_kind_text(config.exam)},
                      {"session", row.id},
                      {"subjects", config.subjects},
                      {"year", config.year ? nlohmann::json(*config.year) : nlohmann::json(nullptr)}};
  co_await usage::append_usage(app->db, std::string(usage::kSessionStart), owner.seatId,
                               usage::usage_data(data), app->clock_ptr());

  co_return co_await session_status(app, std::move(row));
}

awaitable<std::optional<records::SessionView>> current_session(std::shared_ptr<App> app, std::string surface,
                                                               std::optional<std::string> seat,
                                                               std::optional<std::string> username) {
  std::optional<db::Session> row =
      co_await db::active_session(app->db, std::move(surface), std::move(seat), std::move(username));
  if (!row) co_return std::nullopt;
  app->timer_start(row->id, row->timeUsedSec);
  co_return co_await session_status(app, std::move(*row));
}

}  // namespace vellix::exam
