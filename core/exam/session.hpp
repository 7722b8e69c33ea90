#pragma once
// A session while it is sat: its live view, answers, moves between
// questions, and the per-session lock that keeps overlapping changes of one
// session from undoing each other.
//
// All progress lives in the session's row (answersJson, typedJson, current,
// timeUsedSec); the running time lives in App's timer table and is copied
// into the row at every save. Every change of a row is a read-modify-write:
// the row is read, changed in the task and written back under the guard
// status = 'in_progress'. Answers, moves and submissions of one session hold
// its lock (App::session_locks) from the read to the write, so every
// acknowledged answer stays stored; different sessions never wait on each
// other.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/schema.hpp"
#include "records/json_decl.hpp"
#include "records/session_view.hpp"
#include "runtime/keyed_mutex.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::exam {

class SessionQuestions;

// The status of a session that can still change.
inline constexpr std::string_view kInProgress = "in_progress";
// Where a session is sat: the desktop window, or a learner of the centre.
inline constexpr char kDesktopSurface[] = "me";
inline constexpr char kLearnSurface[] = "learn";
// A typed answer keeps at most this many Unicode code points.
inline constexpr std::size_t kMaxTypedChars = 20000;

// Holds one session's lock until released or destroyed.
using SessionLock = KeyedAsyncMutex::Guard;

// Waits for the session's lock. Every read-modify-write of a session row
// holds it from the read to the write; record_answer, go_to_question and
// submit_session take it themselves. A caller that holds it (the
// timekeeper's tick, say) must not call those three for the same session
// meanwhile: the lock is not re-entrant. Waiters are served in order.
awaitable<SessionLock> lock_session(std::shared_ptr<App> app, std::string session_id);

// The session's row; "Exam not found." when there is none; a failing read
// gives its own error.
awaitable<db::Session> load_session(std::shared_ptr<App> app, std::string session_id);

// The live view of a row: its configuration (a configJson that does not read
// fails), its questions as id, subject and kind (ensure_pack_questions), its
// answers, the time left (durationSec less the seconds used, not below 0,
// while in progress; 0 otherwise) and its stored result (absent when NULL or
// unreadable). Starts no timer and writes nothing.
awaitable<records::SessionView> session_status(std::shared_ptr<App> app, db::Session row);

// The same for questions already loaded. Reads the timer table only.
records::SessionView session_view_of(const App& app, const db::Session& row,
                                     const SessionQuestions& questions);

// Seconds used by a session: its timer's when it is timed, else the row's
// stored time used.
double seconds_used(const App& app, const db::Session& row);

// Seconds a session has left: durationSec less the seconds used, not below
// 0, while in progress; 0 otherwise.
double remaining_seconds(const App& app, const db::Session& row);

// What an answer reports: the seconds left (null in JSON when not finite)
// and whether the time is up (no seconds left).
struct AnswerOutcome {
  double remainingSec = 0;
  bool timeUp = false;

  bool operator==(const AnswerOutcome&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("AnswerOutcome", required("remainingSec", &AnswerOutcome::remainingSec),
                  required("timeUp", &AnswerOutcome::timeUp));
  }
};

// Records an option and/or a typed answer for one question of a running
// session, optionally moves its current question, and saves the progress
// with the time used. Holds the session's lock from the read to the save.
//
//   option   0 to 4 replaces the question's chosen option; none leaves it.
//   typed    cut to kMaxTypedChars code points; empty or white space only
//            removes the typed answer, other text is stored as sent; none
//            leaves it.
//   current  clamped to the question list; none keeps the stored one.
//
// Starts the session's timer from its stored time used when none runs (after
// a restart). Fails, with nothing stored, with "Exam not found.", "This exam
// has already been submitted.", the question list's reading error, "That
// question is not in this exam.", "Not an option.", or the save's error.
awaitable<AnswerOutcome> record_answer(std::shared_ptr<App> app, std::string session_id,
                                       std::string question_id, std::optional<std::int64_t> option,
                                       std::optional<std::string> typed, std::optional<std::int64_t> current);

// Sets the session's current question (clamped to its list: negative gives
// 0, past the end the last) and saves it with the time used and the stored
// answers. Adds no timer. A finished session is not refused: the guarded
// save then changes nothing. Fails with "Exam not found.", the question
// list's reading error or the save's error. Holds the session's lock.
awaitable<void> go_to_question(std::shared_ptr<App> app, std::string session_id, std::int64_t index);

}  // namespace vellix::exam
