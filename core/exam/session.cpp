/*
 * Builds live session views from a session row, App's timer table and the loaded questions, and
 * saves answers and moves. Each change takes the session's lock, reloads the row, changes it in
 * memory and writes it back through db::save_progress, along with the time used read from the
 * timer at that moment.
 */
#include "exam/session.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "base/text.hpp"
#include "db/sessions.hpp"
#include "exam/questions.hpp"
#include "records/json_form.hpp"
#include "state/app.hpp"

namespace vellix::exam {

namespace {

// `index` held within a list of `count` entries (0 for an empty list).
std::int64_t clamp_index(std::int64_t index, std::size_t count) {
  // Negative indexes and empty lists give 0, and indexes past the end give the last entry. Index 7
  // in a list of 5 gives 4.
  if (count == 0 || index < 0) return 0;
  auto last = static_cast<std::int64_t>(count - 1);
  return std::min(index, last);
}

double remaining_of(const db::Session& row, double used) {
  // A session that is not running has nothing left, whatever its clock says. A running one with
  // durationSec 1800 and 1900 s used gets 0.
  if (row.status != kInProgress) return 0;
  return std::max(static_cast<double>(row.durationSec) - used, 0.0);
}

}  // namespace

awaitable<SessionLock> lock_session(std::shared_ptr<App> app, std::string session_id) {
  co_return co_await app->session_locks.lock(std::move(session_id));
}

awaitable<db::Session> load_session(std::shared_ptr<App> app, std::string session_id) {
  std::optional<db::Session> row = co_await db::get_session(app->db, std::move(session_id));
  if (!row) throw Error("Exam not found.");
  co_return std::move(*row);
}

double seconds_used(const App& app, const db::Session& row) {
  return app.timer_elapsed(row.id, row.timeUsedSec);
}

double remaining_seconds(const App& app, const db::Session& row) {
  return remaining_of(row, seconds_used(app, row));
}

records::SessionView session_view_of(const App& app, const db::Session& row,
                                     const SessionQuestions& questions) {
  records::SessionView view;
  view.id = row.id;
  view.config = questions.config();
  view.questions.reserve(questions.size());
  for (const QuestionRecord& q : questions) {
    view.questions.push_back(records::QuestionRef{q.id, q.subject, q.kind});
    // Once one question holds a formula, the check is skipped for the rest.
    if (!view.hasFormula && holds_formula(q)) view.hasFormula = true;
  }
  view.answers = records::parse_answers(row.answersJson);
  view.typed = records::parse_typed(row.typedJson);
  view.current = row.current;
  view.startedAt = row.startedAt;
  view.durationSec = row.durationSec;
  view.remainingSec = remaining_seconds(app, row);
  // A running exam's clock as it stands; a finished one's as stored.
  const double used = row.status == kInProgress ? seconds_used(app, row) : row.timeUsedSec;
  // A negative duration counts as 0, so std::clamp below never gets an upper bound under its lower
  // one.
  const double allowed = static_cast<double>(std::max<std::int64_t>(row.durationSec, 0));
  // A clock that is NaN or infinite shows as 0. With 2000 s used of 1800 allowed, 1800 is shown.
  view.timeUsedSec = std::isfinite(used) ? std::clamp(used, 0.0, allowed) : 0.0;
  view.timeAllowedKnown = true;
  view.status = row.status;
  view.submittedAt = row.submittedAt;
  view.result = records::stored_result(row.resultJson);
  view.displayName = row.displayName.value_or("");
  view.username = row.username.value_or("");
  view.seatId = row.seatId;
  // A local session's view never waits on the cloud.
  view.correctionsNeedInternet = false;
  return view;
}

awaitable<records::SessionView> session_status(std::shared_ptr<App> app, db::Session row) {
  // The configuration is read first so that its error comes before the
  // question list's.
  records::ExamConfig config = records::read_config(row.configJson);
  std::vector<std::string> ids = records::read_question_ids(row.questionIdsJson);
  SessionQuestions questions = co_await session_questions(app, std::move(config), std::move(ids));
  co_return session_view_of(*app, row, questions);
}

awaitable<AnswerOutcome> record_answer(std::shared_ptr<App> app, std::string session_id,
                                       std::string question_id, std::optional<std::int64_t> option,
                                       std::optional<std::string> typed,
                                       std::optional<std::int64_t> current) {
  // The lock is taken before the load, so no other change of this session can slip between this
  // read and the save.
  SessionLock lock = co_await lock_session(app, session_id);
  db::Session row = co_await load_session(app, session_id);
  if (row.status != kInProgress) throw Error("This exam has already been submitted.");
  std::vector<std::string> ids = records::read_question_ids(row.questionIdsJson);
  if (std::find(ids.begin(), ids.end(), question_id) == ids.end()) {
    throw Error("That question is not in this exam.");
  }

  records::Answers answers = records::parse_answers(row.answersJson);
  records::TypedAnswers typed_answers = records::parse_typed(row.typedJson);
  if (option) {
    // Options are numbered 0 to 4, both ends included.
    if (*option < 0 || *option > 4) throw Error("Not an option.");
    answers[question_id] = *option;
  }
  if (typed) {
    // The emptiness test looks at the cut text with its white space trimmed. The text stored is
    // the cut text untrimmed.
    std::string_view cut = cut_chars(*typed, kMaxTypedChars);
    if (trim_unicode(cut).empty()) {
      typed_answers.erase(question_id);
    } else {
      typed_answers[question_id] = std::string(cut);
    }
  }

  // After a restart the session is timed again from its stored time used.
  app->timer_start(row.id, row.timeUsedSec);
  // Read after timer_start, so a session reopened after a restart counts from its stored time.
  double used = seconds_used(*app, row);
  // A sent index and the stored one are clamped alike, in case the question list is shorter.
  std::int64_t new_current = clamp_index(current.value_or(row.current), ids.size());

  co_await db::save_progress(app->db, row.id, records::answers_text(answers),
                             records::typed_text(typed_answers), new_current, used);
  // The row was checked to be in progress above, so this is durationSec less used, floored at 0.
  // timeUp is true when it reaches 0.
  double remaining = remaining_of(row, used);
  co_return AnswerOutcome{remaining, remaining <= 0};
}

awaitable<void> go_to_question(std::shared_ptr<App> app, std::string session_id, std::int64_t index) {
  SessionLock lock = co_await lock_session(app, session_id);
  db::Session row = co_await load_session(app, session_id);
  // The ids are needed only for their count, which bounds the clamp.
  std::vector<std::string> ids = records::read_question_ids(row.questionIdsJson);
  double used = seconds_used(*app, row);
  // The stored answer texts are written back unchanged, so only current and the time used change.
  co_await db::save_progress(app->db, row.id, row.answersJson, row.typedJson, clamp_index(index, ids.size()),
                             used);
}

}  // namespace vellix::exam
