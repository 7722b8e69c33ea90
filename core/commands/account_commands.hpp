#pragma once
// Bodies of the desktop commands about the account, the mode, sign-out, the
// status snapshot and the app lock. The dispatcher waits for the core and
// hands each body the App (and the blocking pool where it needs one); the
// result is what json_form::to_text writes (null for void), the error what
// error_text makes of it.
//
// User names and e-mail addresses are trimmed of Unicode white space at both
// ends; passwords and PINs are taken exactly as sent. Each step of a command
// runs only after the one before succeeded; the steps already done stay
// done when a later one fails. The account commands take no lock of their
// own, so two of them may run at once and the later writes win.
//
// A reset (sign-out, centre stop) that begins while one of them waits (on
// the cloud, on hashing) ends it: each command reads App's reset count
// before its first wait (reset_count_outside_resets) and makes
// each group of writes, in the store and in memory (the cloud token, the
// unlocked flag), holding a pass of App's door that finds no reset since
// (enter_unless_reset); else it writes nothing more and fails with "You
// were signed out while this was under way, so nothing was saved."
// (kSignedOutMeanwhile). No pass is held across a cloud call, hashing or a
// check-in, so a sign-out never waits for them.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "account/status.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "records/json_form.hpp"
#include "runtime/runtime.hpp"
#include "state/limits.hpp"
#include "sync/cloud_session.hpp"

namespace vellix {
class App;
}

namespace vellix::commands {

using account::AppStatus;

// The texts these commands answer with of their own.
inline constexpr char kSignInFirst[] = "Sign in first.";
inline constexpr char kPinShape[] = "The PIN is 4 digits.";
inline constexpr char kSetPinFirst[] = "Set a PIN first.";

// ---- account ----------------------------------------------------------------

// `personal_sign_in` {username, password}: refused with
// account::kEndLearnersExamsFirst, before anything is sent, while the
// computer is a centre whose learners sit exams (or start one); desktopLogin
// with the trimmed user name; account::enter_personal_mode, which asks
// again in the writer job that keeps the session together with mode =
// "personal" (a refusal keeps nothing); the snapshot. `centre` and
// setupDone, if stored from earlier use, stay.
awaitable<AppStatus> personal_sign_in(std::shared_ptr<App> app, std::string username, Secret password,
                                      account::BlockingExecutor blocking);

// `centre_sign_in` {username, password}: refused with
// account::kFinishExamFirst, before anything is sent, while the desktop's
// own exam runs (or starts); desktopLogin (trimmed user name);
// enter_centre_mode with the session not yet kept (it asks again in the
// writer job that keeps it together with mode = "centre": a refusal keeps
// nothing), whose snapshot is the result.
awaitable<AppStatus> centre_sign_in(std::shared_ptr<App> app, std::string username, Secret password,
                                    account::BlockingExecutor blocking);

// `centre_create_account` {input}: refused as centre_sign_in is; register
// with `input`, whatever JSON it is, as the variable `i` unread (the cloud
// checks it); enter_centre_mode with that session, as centre_sign_in. A
// refusal after `register` keeps nothing here, though the account now
// exists at Vellix.
awaitable<AppStatus> centre_create_account(std::shared_ptr<App> app, json_form::Value input,
                                           account::BlockingExecutor blocking);

// `reauth` {password}: after the cloud ended the session. Signs in again
// with the user name stored in `me` as it is ("Sign in first." when `me` is
// absent or does not read; nothing is sent then); save_session; a check-in,
// whose summary is the result.
awaitable<sync::CheckInSummary> reauth(std::shared_ptr<App> app, Secret password);

// `forgot_password` {email}: requestPasswordReset with the trimmed address;
// whatever the reply carries is dropped.
awaitable<void> forgot_password(std::shared_ptr<App> app, std::string email);

// `set_api_endpoint` {endpoint}: stores the trimmed text as apiEndpoint; the
// next cloud call uses it. An empty (or all-space) text removes the setting,
// so the built-in endpoint is used again. A text that cannot be an endpoint
// (cloud::endpoint_problem) is refused with "The cloud address {problem}."
// and the stored one stays.
awaitable<void> set_api_endpoint(std::shared_ptr<App> app, std::string endpoint);

// ---- mode, sign-out, status ---------------------------------------------------

// `switch_to_centre` {}: "Sign in first." without a cloud token in memory
// (nothing changes); account::switch_to_centre_mode otherwise, which refuses
// while the desktop's own exam runs and leaves the mode as it was when it
// fails.
awaitable<AppStatus> switch_to_centre(std::shared_ptr<App> app, account::BlockingExecutor blocking);

// `sign_out` {}: reset_local_data (which waits for a running check-in),
// then the snapshot. Runs in any mode, signed in or not.
awaitable<AppStatus> sign_out(std::shared_ptr<App> app, account::BlockingExecutor blocking);

// `app_status` {}: the snapshot.
awaitable<AppStatus> app_status(std::shared_ptr<App> app, account::BlockingExecutor blocking);

// ---- app lock --------------------------------------------------------------------
// The unlocked flag lives in App's memory only: every start begins locked
// when the lock is on. The PIN is never stored, logged or returned; hashes
// and checks run on the hashing pool.

// Exactly four ASCII digits, as sent.
bool is_admin_pin(const std::string& pin);

// `set_admin_pin` {pin}: "The PIN is 4 digits." unless is_admin_pin
// (nothing changes); the hash stored as adminPinHash; lockOn = "1"; only
// when both writes succeeded, this run is marked unlocked. An existing PIN
// is replaced without asking for it.
awaitable<void> set_admin_pin(std::shared_ptr<App> app, Secret pin);

// `set_lock_on` {on}: on needs a stored PIN ("Set a PIN first."); writes
// lockOn "1" or "0". The unlocked flag is left as it is.
awaitable<void> set_lock_on(std::shared_ptr<App> app, bool on);

// `lock_app` {}: clears the unlocked flag.
awaitable<void> lock_app(std::shared_ptr<App> app);

// `unlock_app` {pin}: true (and unlocked) when no PIN is stored or the PIN
// matches the stored hash; false for any other PIN or an unreadable hash,
// which is not an error. Wrong PINs in a row are counted in the settings
// (unlockFails, unlockWaitUntil), so a restart keeps them: after
// App::limits.unlock_free_tries of them each wrong PIN sets a wait
// (unlock_wait_after), and a try within it is refused at once with "Too
// many wrong PINs. Try again in {} s." (the seconds left, rounded up),
// its PIN unchecked. A right PIN clears the count. Tries are taken one at
// a time (App::unlock_lock).
awaitable<bool> unlock_app(std::shared_ptr<App> app, Secret pin);

// The wait a stored unlockWaitUntil still imposes at `now`: none when it is
// absent, unreadable or past, and none when it lies further ahead than the
// longest wait (the wall clock was set back since it was stored; the wait
// is not stretched by that).
std::optional<std::chrono::seconds> unlock_wait_left(const std::optional<std::string>& wait_until, SysTime now,
                                                     const LimitOptions& limits);

}  // namespace vellix::commands
