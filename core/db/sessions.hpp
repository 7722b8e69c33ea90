#pragma once
// Store operations on the Session table: every statement the program runs on
// it, except the sign-out reset that empties the whole table.
//
// Reads run on the read pool, writes as jobs on the writer thread (Db::read,
// Db::write). Writes report success or their error, never a row count: an
// update whose guard matches no row is a success that changes nothing.
// Every change to a running session's answers, position, time used or status
// carries the guard status = 'in_progress'; the result and upload marks that
// the check-in writes onto finished sessions do not.
//
// "Finished" means any status other than 'in_progress'. Times are stored in
// the store form of base/time.hpp, so their text order is their time order.
//
// Thread-safety: every function may be called from any task; each takes its
// own copies of its arguments.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/time.hpp"
#include "db/engine.hpp"
#include "db/schema.hpp"

namespace vellix::db {

// One person's time as a seat's owner: the seat's owner era of their
// sign-in, and their username. Of the seat's sessions, theirs are those of
// that era; for era 0 (rows from before eras were kept, when a seat could
// change hands unrecorded) only those whose username equals theirs under
// name_fold (db/connection.hpp), so a change of letter case keeps them.
struct Tenure {
  std::int64_t era = 0;
  std::string username;
  bool operator==(const Tenure&) const = default;
};

// Whether a session of the seat is of the tenure: the rule above.
bool of_tenure(const Session& row, const Tenure& tenure);

// ---- reads -----------------------------------------------------------------

// The session with that id, or none.
awaitable<std::optional<Session>> get_session(Db db, std::string id);

// The newest (latest startedAt) running session of `surface`, of `seat`
// when one is given and of `tenure` when one is given, or none. Without a
// seat, sessions with a seat count too; without a tenure, a session of
// anyone does.
awaitable<std::optional<Session>> active_session(Db db, std::string surface, std::optional<std::string> seat,
                                                 std::optional<Tenure> tenure = std::nullopt);

// Finished sessions, newest submittedAt first, at most `limit`; filtered by
// surface, by seat and by tenure when given.
awaitable<std::vector<Session>> finished_sessions(Db db, std::optional<std::string> surface,
                                                  std::optional<std::string> seat, std::int64_t limit,
                                                  std::optional<Tenure> tenure = std::nullopt);

// Finished sessions not yet uploaded (uploadedAt NULL), oldest submittedAt
// first, at most `limit`.
awaitable<std::vector<Session>> unsent_sessions(Db db, std::int64_t limit);

// Number of finished sessions not yet uploaded.
awaitable<std::int64_t> count_unsent_results(Db db);

// The running (in progress) sessions of `surface`: how many there are, of
// any seat and any owner, and the seats whose owner now sits one (of the
// tenure of the seat's ownerEra and username), each once, in id order. A
// running session of a seat's former owner counts but does not name the
// seat; one without a seat, or of a seat no longer stored, only counts.
struct RunningSessions {
  std::int64_t count = 0;
  std::vector<std::string> ownerSeatIds;
  bool operator==(const RunningSessions&) const = default;
};
awaitable<RunningSessions> running_sessions(Db db, std::string surface);

// Per seat: its number of finished sessions and its latest startedAt.
struct PracticeCount {
  std::int64_t count = 0;
  std::optional<std::string> lastStartedAt;
  bool operator==(const PracticeCount&) const = default;
};
using PracticeCounts = std::unordered_map<std::string, PracticeCount>;

// Counts of finished sessions by seat, of the seat's owner now only (the
// tenure of the seat's ownerEra and username): a former owner's exams are
// not counted. Sessions without a seat, of a seat no longer stored and
// running sessions are not counted; a seat with no such session is absent.
awaitable<PracticeCounts> seat_practice_counts(Db db);

// The same figures for one seat (0 and none when it has no finished
// session), read through the seat's index instead of every session, inside
// a read job that already holds a connection. With a tenure, only its
// sessions on the seat count: those of the person who holds the seat now,
// not of its former owners.
PracticeCount read_seat_practice_count(Connection& conn, const std::string& seatId,
                                       const std::optional<Tenure>& tenure = std::nullopt);

// What the timekeeper needs of one session.
struct SessionClock {
  std::string id;
  std::string status;
  std::int64_t durationSec = 0;
  bool operator==(const SessionClock&) const = default;
};

// The status and time allowance of each of `ids` that has a row, in one
// read; ids without a row are absent from the answer.
awaitable<std::vector<SessionClock>> session_clocks(Db db, std::vector<std::string> ids);

// ---- writes ----------------------------------------------------------------

// Adds a new session row. An id that exists already fails with the store's
// primary-key error and leaves the existing row untouched.
// `check_first`, when given, runs in the same writer job just before the
// insert: when it throws, nothing is inserted and its error is the answer.
// It must own everything it uses.
awaitable<void> insert_session(Db db, Session row, std::function<void(Connection&)> check_first = {});

// Stores the progress of a running session (guarded).
awaitable<void> save_progress(Db db, std::string id, std::string answersJson, std::string typedJson,
                              std::int64_t current, double timeUsedSec);

// Stores the time used so far of a running session (guarded).
awaitable<void> set_time_used(Db db, std::string id, double timeUsedSec);

// Stores the time used of several running sessions in one transaction, each
// guarded like set_time_used. `seconds_used(id)` gives each value; it is
// called on the writer thread as the batch is written, so a later time that
// a job queued earlier wrote (an answer, a move) is never replaced by an
// older reading. It must own everything it uses.
awaitable<void> set_times_used(Db db, std::vector<std::string> ids,
                               std::function<double(const std::string&)> seconds_used);

// Finishes a running session with `status` ("submitted" or
// "auto_submitted"), its submission time, result and time used (guarded: a
// second finish leaves the first one's values).
awaitable<void> finish_session(Db db, std::string id, std::string status, std::string submittedAt,
                               std::string resultJson, double timeUsedSec);

// Replaces the stored result and theory marks (NULL when absent) of a
// session, whatever its status.
awaitable<void> set_session_result(Db db, std::string id, std::string resultJson,
                                   std::optional<std::string> theoryJson);

// Records that the cloud holds the session: uploadedAt = the clock's time
// when the job runs on the writer thread, and the cloud's session id. No
// status guard. `clock` must outlive the call and be safe to read from the
// writer thread.
awaitable<void> set_uploaded(Db db, std::string id, std::string serverSessionId,
                             ClockPtr clock = system_clock_ptr());

}  // namespace vellix::db
