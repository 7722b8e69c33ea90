#pragma once
// The local reset of sign-out and centre stop: this computer goes back to a
// fresh installation as far as the account is concerned, keeping what is
// costly to fetch again or belongs to the computer: the settings
// `apiEndpoint` and `theme`, the Pack and Question tables, the pictures
// folder, the keys, App's online flag and LAN information.

#include <functional>
#include <memory>

#include "db/engine.hpp"
#include "runtime/runtime.hpp"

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

// The reset, in this order; the first failure ends it with its error and
// leaves the earlier steps done:
//   0. takes App's check-in lock, waiting for a running check-in to finish,
//      so that no check-in writes the signed-out account (its me, centre,
//      seats or results) back after the reset; held to the end;
//   1. stops every exam timer (the time used is not written);
//   2. signs every learner out (empties App's learner table);
//   3. clear_remote_exams;
//   4. drops App's cloud token and clears its unlocked flag;
//   5. clear_local_tables;
//   6. empties App's open-pack cache.
// The check-in lock is not re-entrant: the caller must not hold it.
awaitable<void> reset_local_data(std::shared_ptr<App> app);

// A last check of the caller's, run inside the reset's hold of the check-in
// lock; its failure ends the reset with nothing cleared.
using ResetCheck = std::function<awaitable<void>(std::shared_ptr<App>)>;

// The same reset with `check` run first, right after step 0 and with every
// learner already signed out (so no new learner request adds to what it
// looks at);
// when it fails, only the learners' sign-out has happened (exam timers still
// run) and its error is thrown.
awaitable<void> reset_local_data(std::shared_ptr<App> app, ResetCheck check);

}  // namespace vellix::account
