#include "exam/start.hpp"

#include <nlohmann/json.hpp>

#include "account/status.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "exam/choice.hpp"
#include "exam/open_pack.hpp"
#include "exam/pack_use.hpp"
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

// Whether a learner's sign-in may still start an exam on its seat; throws
// StartRefused when not. Called holding the seat's start lock.
void check_learner_may_start(const App& app, const SessionOwner& owner) {
  if (!owner.token) return;
  std::optional<LearnerSession> signed_in = app.find_learner(*owner.token);
  if (!signed_in || signed_in->seatId != owner.seatId || signed_in->ownerEra != owner.ownerEra) {
    throw StartRefused(StartRefused::Why::signed_out);
  }
  // Her sign-in is being ended (End exam, or the seat leaving her): it
  // would end the exam as soon as it began.
  if (app.seat_being_ended(*owner.seatId)) throw StartRefused(StartRefused::Why::signed_out);
  if (app.seat_being_given(*owner.seatId)) throw StartRefused(StartRefused::Why::seat_changing);
}

// A pack a start needs, with the subject its refusal names and the
// questions chosen from it.
struct NeededPack {
  std::string packId;
  std::string subject;
  std::vector<std::string> questionIds;
};

// Throws "{subject} is not downloaded on this computer yet." for the first
// of `needed` that no longer holds its key or a question chosen from it (a
// removal, or a new copy, stored before the start marked its packs, while
// the start read the copy it had opened before).
void refuse_unless_packs_held(db::Connection& conn, const std::vector<NeededPack>& needed) {
  for (const NeededPack& pack : needed) {
    if (!pack_holds_questions(conn, pack.packId, pack.questionIds)) {
      throw Error::format("{} is not downloaded on this computer yet.", pack.subject);
    }
  }
}

}  // namespace

namespace {

const char* start_refused_text(StartRefused::Why why) {
  switch (why) {
    case StartRefused::Why::signed_out:
      return "signed out";
    case StartRefused::Why::seat_changing:
      return "seat changing hands";
    case StartRefused::Why::not_a_centre:
      return "not a centre now";
  }
  return "refused";
}

}  // namespace

StartRefused::StartRefused(Why why) : Error(start_refused_text(why)), why_(why) {}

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
  KeyedAsyncMutex::Guard start_lock =
      co_await app->start_locks.lock(start_lock_key(config.surface, owner.seatId));

  // Everything that can refuse the start comes first, so a refused start
  // leaves the running session as it was.
  validate_exam_config(config);

  // The packs are marked as read by this start before they are opened: a
  // removal or an update of one is refused from now until the start ends
  // (it is decided in the store's writer job, and so is the check below).
  std::vector<NeededPack> needed;
  std::vector<PackStarts::Read> reads;
  for (const auto& subject : serving_order(config.subjects)) {
    needed.push_back({pack_id_for(config.exam, subject), subject, {}});
    reads.push_back({needed.back().packId, subject});
  }
  PackStarts::Marks reading = app->pack_starts->mark(reads, config.surface, owner.seatId);

  std::vector<std::string> ids;
  for (NeededPack& need : needed) {
    const std::string& subject = need.subject;
    OpenPackPtr pack;
    try {
      pack = co_await open_pack(app, need.packId);
    } catch (const std::exception&) {
      throw Error::format("{} is not downloaded on this computer yet.", subject);
    }
    std::vector<QuestionRecord> chosen =
        select_questions(config.exam, subject, config.year, config.withTheory, pack->questions());
    if (chosen.empty()) {
      throw Error::format("No {} questions are on this computer for that year. Download the questions first.",
                          subject);
    }
    for (auto& q : chosen) {
      need.questionIds.push_back(q.id);
      ids.push_back(std::move(q.id));
    }
  }
  // A pack opened from memory may have been removed or replaced just
  // before it was marked: asked of the store before the running session
  // is closed, in a writer job, so a removal that had passed its check
  // before the mark has stored its change by then. A desktop start asks
  // there too whether the computer has become a centre: the switch to a
  // centre is refused in its own writer job while the marks stand, so of
  // the two only one goes through. A learner's start asks, the same way,
  // whether a personal sign-in has ended the centre since it was let in.
  auto still_held = [needed, desktop = config.surface == kDesktopSurface](db::Connection& conn) {
    const std::optional<std::string> mode = db::read_setting(conn, db::setting::kMode);
    if (desktop && mode == account::kCentreMode) throw Error(kCentreNow);
    if (!desktop && mode == account::kPersonalMode) throw StartRefused(StartRefused::Why::not_a_centre);
    refuse_unless_packs_held(conn, needed);
  };
  co_await app->db.write(still_held);

  // The last check, right before the first change: a seat settling its
  // old owner (or ending its learner) marks the seat before it waits for
  // this lock.
  check_learner_may_start(*app, owner);

  // Close the session still running on this surface and seat: a learner's
  // own only, never one a former owner of the seat left running. How the
  // close ends does not stop the start.
  std::optional<db::Tenure> running_owner;
  if (owner.seatId) running_owner = db::Tenure{owner.ownerEra, owner.username};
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
  row.ownerEra = owner.ownerEra;
  // Once more in the insert itself, so that no exam is ever stored without
  // its questions.
  auto held_at_insert = [needed = std::move(needed)](db::Connection& conn) {
    refuse_unless_packs_held(conn, needed);
  };
  co_await db::insert_session(app->db, row, std::move(held_at_insert));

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
                                                               std::optional<db::Tenure> tenure) {
  std::optional<db::Session> row =
      co_await db::active_session(app->db, std::move(surface), std::move(seat), std::move(tenure));
  if (!row) co_return std::nullopt;
  app->timer_start(row->id, row->timeUsedSec);
  co_return co_await session_status(app, std::move(*row));
}

}  // namespace vellix::exam
