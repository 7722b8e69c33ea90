#include "commands/room_commands.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "centre/seats.hpp"
#include "db/seats.hpp"
#include "db/sessions.hpp"
#include "exam/marking.hpp"
#include "exam/results.hpp"
#include "exam/session.hpp"
#include "exam/submit.hpp"
#include "records/json_form.hpp"
#include "records/session_view.hpp"
#include "state/app.hpp"
#include "usage/usage_log.hpp"

namespace vellix::commands {

namespace {

constexpr std::string_view kTarget = "vellix_core::server";

// The exam label of a stored configuration; one that does not read is the
// default configuration's ("JAMB", no year).
std::string live_exam_label(std::string_view configJson) {
  records::ExamConfig config;
  try {
    config = records::read_config(configJson);
  } catch (const std::exception&) {
    config = records::ExamConfig{};
  }
  std::string label(exam::exam_label(config.exam));
  if (config.year) {
    label += " \u00b7 ";
    label += *config.year;
  }
  return label;
}

std::int64_t question_count(std::string_view questionIdsJson) {
  try {
    return static_cast<std::int64_t>(records::read_question_ids(questionIdsJson).size());
  } catch (const std::exception&) {
    return 0;
  }
}

// Questions with a chosen option or a typed answer that is not blank, each
// counted once however many kinds of answer it holds.
std::int64_t answered_count(const db::Session& row) {
  records::Answers options = records::parse_answers(row.answersJson);
  records::TypedAnswers typed = records::parse_typed(row.typedJson);
  std::unordered_set<std::string_view> answered;
  answered.reserve(options.size() + typed.size());
  for (const auto& [id, option] : options) answered.insert(id);
  for (const auto& [id, text] : typed) {
    if (!trim_unicode(text).empty()) answered.insert(id);
  }
  return static_cast<std::int64_t>(answered.size());
}

LiveLearner live_row(const App& app, const LearnerSession& learner,
                     const std::optional<db::Session>& running) {
  LiveLearner row{learner.seatId,
                  learner.fullName,
                  learner.username,
                  learner.machine,
                  format_rfc3339(learner.since),
                  format_rfc3339(learner.lastSeen),
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  std::nullopt,
                  learner.ownerEra};
  if (!running) return row;
  row.exam = live_exam_label(running->configJson);
  row.answered = answered_count(*running);
  row.total = question_count(running->questionIdsJson);
  // A number in every case: a time that is not one counts as none left.
  double remaining = exam::remaining_seconds(app, *running);
  row.remainingSec = remaining > 0 ? remaining : 0.0;
  return row;
}

}  // namespace

awaitable<std::vector<LiveLearner>> live(std::shared_ptr<App> app) {
  // Copied under the table's lock in one go; the store is read without it.
  std::vector<LearnerSession> learners = app->learner_entries();
  std::vector<LiveLearner> rows;
  rows.reserve(learners.size());
  for (const LearnerSession& learner : learners) {
    // The learner's own running exam: not one a former owner of the seat
    // left running.
    std::optional<db::Session> running =
        co_await db::active_session(app->db, exam::kLearnSurface, learner.seatId, learner.tenure());
    rows.push_back(live_row(*app, learner, running));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const LiveLearner& a, const LiveLearner& b) { return a.fullName < b.fullName; });
  co_return rows;
}

awaitable<std::int64_t> end_learner(std::shared_ptr<App> app, std::string seat_id,
                                    std::optional<std::int64_t> owner_era) {
  Door::Pass pass = co_await app->door.enter();
  // With the era the page showed: only that owner's exam and sign-ins, and
  // none at all when the seat has changed hands since.
  std::optional<db::Tenure> tenure;
  if (owner_era) {
    std::optional<db::Seat> seat = co_await db::seat_by_id(app->db, seat_id);
    if (!seat) throw Error(kSeatNoLongerHere);
    if (seat->ownerEra != *owner_era) {
      std::string changed = fmt::format(kSeatChangedHands, seat->number);
      if (seat->username) {
        std::string owner = seat->fullName.value_or(*seat->username);
        if (trim_unicode(owner).empty()) owner = *seat->username;
        changed += fmt::format(" {} has it now.", owner);
      }
      throw Error(std::move(changed));
    }
    tenure = db::Tenure{*owner_era, seat->username.value_or("")};
  }
  // Her learners are told that the centre ended her exam when there was one.
  centre::EndReasons why{.sitting = App::SignInEnded::exam_ended, .otherwise = std::nullopt};
  centre::TenureEnded ended = co_await centre::end_seat_learners(app, seat_id, tenure, why);
  try {
    co_await usage::append_usage(app->db, std::string(usage::kSessionEndedByAdmin), seat_id, std::nullopt,
                                 app->clock_ptr());
  } catch (const std::exception& e) {
    log::warn(kTarget, "usage {}: {}", usage::kSessionEndedByAdmin, e.what());
  }
  co_return static_cast<std::int64_t>(ended.signIns);
}

awaitable<std::vector<records::PastResult>> centre_results(std::shared_ptr<App> app) {
  co_return co_await exam::load_past_results(std::move(app), exam::kLearnSurface, std::nullopt, 5000);
}

}  // namespace vellix::commands
