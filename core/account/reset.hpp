#pragma once
// The local reset of sign-out and centre stop: this computer goes back to a
// fresh installation as far as the account is concerned, keeping what is
// costly to fetch again or belongs to the computer: the settings
// `apiEndpoint` and `theme`, the Pack and Question tables, the pictures
// folder, the keys, App's online flag and LAN information.

#include <cstdint>
#include <functional>
#include <memory>

#include "db/engine.hpp"
#include "runtime/door.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"
#include "sync/cloud_session.hpp"

namespace vellix {
class App;
}

namespace vellix::account {

// Writer job: "DELETE FROM RemoteExam".
awaitable<void> clear_remote_exams(db::Db db);

// Writer job: deletes, each statement on its own (no transaction) and
// stopping at the first that fails (its error is thrown, the ones before it
// stay done), every setting but apiEndpoint and theme, then every Seat,
// Session, UsageLog and Activity row. The usage log's chain starts again at
// sequence number 1.
awaitable<void> clear_local_tables(db::Db db);

// Closes App's door and waits for the work inside it to leave, for at most
// App's reset_wait_limit. Past the limit the door opens again (unless
// another close holds it) and the error "Work still running did not finish
// in time, so you were not signed out. Try again." is thrown ("… so the
// centre was not stopped. …" for a centre stop). The work a reset cut short
// (its cloud calls) says for itself that the reset did not go ahead.
awaitable<Door::Closed> close_door(std::shared_ptr<App> app, App::ResetKind kind = App::ResetKind::sign_out);

// Writer job: checkpoints the write-ahead log into the store file and
// truncates it to nothing, so that the pages of deleted rows (a sealed
// token, a PIN hash) leave no copy in it. A checkpoint that cannot finish
// (a reader holds an old snapshot past the busy time-out) is logged and
// otherwise ignored: the next checkpoint takes the pages along.
awaitable<void> truncate_write_ahead_log(db::Db db);

// The reset, in this order; the first failure ends it with its error and
// leaves the earlier steps done (the door opens again in every case):
//   0. raises App's cloud cancel (App::raise_cloud_cancel), so every call to
//      the cloud under way ends at once and no new one goes out; then
//      closes App's door (close_door): learner requests are refused, ticks
//      skipped and exam commands held back, and those inside are waited
//      for; past the limit the reset fails with nothing changed;
//   1. takes App's check-in lock, waiting for a running check-in to finish
//      (its call ended by 0), so that no check-in writes the signed-out
//      account (its me, centre, seats or results) back after the reset;
//      held to the end; then lowers the cloud cancel again;
//   1b. raises App's reset count (App::count_reset), so work fenced with
//      enter_unless_reset that began before it writes nothing more, and
//      forgets the seats' write counts (App::clear_seat_write_counts);
//   2. stops every exam timer (the time used is not written);
//   3. signs every learner out (empties App's learner table);
//   4. clear_remote_exams;
//   5. drops App's cloud token and clears its unlocked flag;
//   6. clear_local_tables;
//   7. empties App's open-pack cache;
//   8. truncate_write_ahead_log.
// The check-in lock is not re-entrant: the caller must not hold it. The
// caller may hold the door closed already (a close of its own).
awaitable<void> reset_local_data(std::shared_ptr<App> app);

// A last check of the caller's, run inside the reset's hold of the door and
// the check-in lock; its failure ends the reset with nothing cleared.
using ResetCheck = std::function<awaitable<void>(std::shared_ptr<App>)>;

// The same reset with `check` run right after step 1; when it fails,
// nothing has changed and its error is thrown. `kind` says what reset it
// is to work it cuts short (App::reset_lock, held by every reset from
// before step 0 to its end, one reset at a time).
awaitable<void> reset_local_data(std::shared_ptr<App> app, ResetCheck check,
                                 App::ResetKind kind = App::ResetKind::sign_out);

// A check-in (sync::run_check_in) as one step of work that read `seen` from
// App::reset_count() before its first wait, and that goes on writing after
// it. Takes no door pass: the check-in's own lock fences it against resets,
// and a reset waits for a check-in already running. Its summary, or
// kSignedOutMeanwhile when a reset has begun since `seen`: before it (no
// check-in is run then) or by its end (a reset holding the door closed then
// is waited for), in place of its summary (the reset cleared what it wrote)
// or of its error (the reset took the session it needed). Must not be
// called holding a pass.
awaitable<sync::CheckInSummary> check_in_unless_reset(std::shared_ptr<App> app, std::uint64_t seen);

}  // namespace vellix::account
