#pragma once
// The centre on this computer: set-up, a change of its details, and its
// stop. The LAN presence step of set-up needs the desktop shell's lock and
// lives with the command (commands/centre_commands.hpp).
//
// Thread-safety: plain functions; each call owns its arguments.

#include <cstdint>
#include <memory>
#include <string>

#include "account/status.hpp"
#include "cloud/operations.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::centre {

// "{} result(s) have not been sent to Vellix yet, and sending failed: {}".
std::string unsent_results_text(std::int64_t remaining, std::string_view why);
// The reason when the check-ins succeeded but results stayed unsent.
inline constexpr char kNotAccepted[] = "Vellix did not accept them";

// The three texts trimmed of Unicode white space at both ends (nothing else
// is checked: empty texts go as they are).
cloud::CentreInput trimmed_centre_input(cloud::CentreInput input);

// Set-up up to the snapshot, in this order, the first failure thrown with
// the earlier steps left done: fetch_centre; create it when there is none,
// keep it when name, state and phone equal the input exactly, else
// update_centre; store it as `centre`; the full sync (run_check_in);
// setupDone "1"; the usage event centre_activated and the activity line
// "{} set up on {}." (centre name, machine label; failures of both ignored);
// the status snapshot, which is the result. The LAN presence is the
// caller's next step. Fenced against resets as the account commands are
// (commands/account_commands.hpp): the count is read before the first cloud
// call, and `centre` and then setupDone with its usage event and activity
// line are written each group under its own pass (enter_unless_reset),
// none held across the cloud calls or the check-in
// (account::check_in_unless_reset); a reset in between ends the set-up with
// kSignedOutMeanwhile and nothing more written.
awaitable<account::AppStatus> set_up_centre(std::shared_ptr<App> app, cloud::CentreInput input,
                                            account::BlockingExecutor blocking);

// update_centre (always sent), the result stored as `centre` (fenced as
// set_up_centre's is); the snapshot.
awaitable<account::AppStatus> update_centre_details(std::shared_ptr<App> app, cloud::CentreInput input,
                                                    account::BlockingExecutor blocking);

// The centre's stop on this computer, losing no finished result:
//   1. with App's door open: while finished results are unsent, a check-in,
//      then count again; none left goes on; a failed check-in, or a count
//      that did not fall, ends the command with unsent_results_text
//      (remaining, the check-in's error or kNotAccepted), nothing stopped
//      or reset;
//   2. closes the door (account::close_door), so that no learner, tick or
//      exam command can finish a result from here on, and waits for those
//      inside; counts again, and when results are unsent (finished in the
//      meantime) runs one more check-in;
//   3. the local reset (account::reset_local_data) with the door still
//      closed, which, holding the check-in lock, counts once more and fails
//      with unsent_results_text(remaining, the error of the check-in of 2
//      or kNotAccepted) when any result is unsent, before the cloud is told
//      or anything is cleared; otherwise desktopCentreStop with this
//      computer's device id (a failure logged as the warning "centre stop
//      on server: {}", target vellix_core::app) and the rest of the reset;
//   4. the door opens again (also on every failure), then the status
//      snapshot.
awaitable<account::AppStatus> stop_centre_here(std::shared_ptr<App> app, account::BlockingExecutor blocking);

}  // namespace vellix::centre
