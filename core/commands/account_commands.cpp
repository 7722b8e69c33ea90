/*
 * Carries out the account, mode, sign-out, status and app-lock commands by awaiting calls into the
 * account, cloud, sync and settings layers one after another. The sign-ins, reauth,
 * switch_to_centre and the PIN commands first read App's reset count with
 * reset_count_outside_resets. They later write only through a pass from enter_unless_reset or
 * through layers given that count, so a reset that began in between stops them. The unlock path
 * keeps its run of wrong PINs in two settings, read and rewritten by the helpers in the anonymous
 * namespace while App::unlock_lock is held. unlock_wait_left turns the stored deadline into the
 * wait still owed.
 */
#include "commands/account_commands.hpp"

#include <SQLiteCpp/Transaction.h>

#include <charconv>
#include <chrono>
#include <cstdint>

#include "account/centre_mode.hpp"
#include "account/reset.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "cloud/operations.hpp"
#include "db/settings.hpp"
#include "state/app.hpp"
#include "state/pin_hashing.hpp"

namespace vellix::commands {

namespace {

// desktopLogin with the user name trimmed and the password as sent: the
// session the cloud gave, not kept yet (the caller keeps it together with
// the mode, once it may).
awaitable<sync::SessionToKeep> log_in(std::shared_ptr<App> app, std::string username, Secret password) {
  cloud::CloudClient client = co_await cloud_client(app);
  // Only the user name is trimmed; the password reaches desktop_login unchanged, so spaces at its
  // ends count.
  std::string user(trim_unicode(username));
  records::Auth auth = co_await cloud::desktop_login(std::move(client), std::move(user), std::move(password));
  co_return sync::session_to_keep(*app, std::move(auth.token), std::move(auth.student));
}

// The run of wrong admin PINs as stored.
struct UnlockRun {
  // Wrong PINs since the last right one; 0 when the setting is absent, unreadable or not above
  // zero.
  std::int64_t fails = 0;
  // Kept as stored text; unlock_wait_left decides whether it still applies.
  std::optional<std::string> wait_until;
};

awaitable<UnlockRun> read_unlock_run(db::Db db) {
  auto query = [](db::Connection& conn) {
    UnlockRun run;
    if (std::optional<std::string> fails = db::read_setting(conn, db::setting::kUnlockFails)) {
      // A count that does not read (a row written by hand) counts as none.
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(fails->data(), fails->data() + fails->size(), n);
      // Example: "3" gives 3; "3x" stops at 'x', so end falls short and the count stays 0; "-2"
      // reads but is not above 0.
      if (ec == std::errc() && end == fails->data() + fails->size() && n > 0) run.fails = n;
    }
    run.wait_until = db::read_setting(conn, db::setting::kUnlockWaitUntil);
    return run;
  };
  co_return co_await db.read(std::move(query));
}

// Stores the run in one writer job; no wrong PIN (0) leaves neither key.
awaitable<void> store_unlock_run(db::Db db, std::int64_t fails, std::optional<std::string> wait_until) {
  auto job = [fails, wait_until = std::move(wait_until)](db::Connection& conn) {
    // Both keys change in one transaction, so a reader never sees a new count paired with an old
    // deadline or the reverse.
    SQLite::Transaction tx(conn);
    auto put = [&conn](const char* key, const std::optional<std::string>& value) {
      if (value) {
        // Upsert: the first wrong PIN inserts the row and later ones overwrite its value.
        auto stmt = conn.prepare(
            "INSERT INTO Setting (key, value) VALUES (?1, ?2) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
        stmt->bind(1, key);
        stmt->bind(2, *value);
        stmt->exec();
      } else {
        auto stmt = conn.prepare("DELETE FROM Setting WHERE key = ?1");
        stmt->bind(1, key);
        stmt->exec();
      }
    };
    // A count of 0 deletes the key, so a cleared run looks the same as one that never failed.
    put(db::setting::kUnlockFails,
        fails > 0 ? std::optional<std::string>(std::to_string(fails)) : std::nullopt);
    // nullopt deletes the deadline, as after a right PIN or a wrong one whose wait is 0 s.
    put(db::setting::kUnlockWaitUntil, wait_until);
    tx.commit();
  };
  co_await db.write(std::move(job));
}

}  // namespace

awaitable<AppStatus> personal_sign_in(std::shared_ptr<App> app, std::string username, Secret password,
                                      account::BlockingExecutor blocking) {
  // Read before any wait, so enter_personal_mode can tell whether a reset ran during the login
  // call.
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  // Checked before log_in, so a refusal sends nothing to the cloud.
  co_await account::refuse_while_learner_exams(app);
  sync::SessionToKeep session = co_await log_in(app, std::move(username), std::move(password));
  co_await account::enter_personal_mode(app, seen, std::move(session));
  // Built after the mode is kept, so the snapshot shows personal mode.
  co_return co_await account::build_status(std::move(app), blocking);
}

awaitable<AppStatus> centre_sign_in(std::shared_ptr<App> app, std::string username, Secret password,
                                    account::BlockingExecutor blocking) {
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  co_await account::refuse_while_desktop_exam(app);
  sync::SessionToKeep session = co_await log_in(app, std::move(username), std::move(password));
  // enter_centre_mode returns the snapshot itself, so no separate build_status follows.
  co_return co_await account::enter_centre_mode(std::move(app), seen, std::move(session), blocking);
}

awaitable<AppStatus> centre_create_account(std::shared_ptr<App> app, json_form::Value input,
                                           account::BlockingExecutor blocking) {
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  co_await account::refuse_while_desktop_exam(app);
  cloud::CloudClient client = co_await cloud_client(app);
  // The registration reply has the same token and student as a login, so the new account is
  // entered exactly as a signed-in one.
  records::Auth auth = co_await cloud::register_account(std::move(client), std::move(input));
  sync::SessionToKeep session = sync::session_to_keep(*app, std::move(auth.token), std::move(auth.student));
  co_return co_await account::enter_centre_mode(std::move(app), seen, std::move(session), blocking);
}

awaitable<sync::CheckInSummary> reauth(std::shared_ptr<App> app, Secret password) {
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  std::optional<records::Me> me = co_await db::get_json_setting<records::Me>(app->db, db::setting::kMe);
  if (!me) throw Error(kSignInFirst);
  cloud::CloudClient client = co_await cloud_client(app);
  records::Auth auth =
      co_await cloud::desktop_login(std::move(client), std::move(me->username), std::move(password));
  // save_session gets `seen`, so it keeps the new token only if no reset ran during desktop_login.
  co_await sync::save_session(app, seen, std::move(auth.token), std::move(auth.student));
  // The check-in also gets `seen`, so a reset after the save ends it too.
  co_return co_await account::check_in_unless_reset(std::move(app), seen);
}

awaitable<void> forgot_password(std::shared_ptr<App> app, std::string email) {
  std::string address(trim_unicode(email));
  cloud::CloudClient client = co_await cloud_client(app);
  co_await cloud::request_password_reset(std::move(client), std::move(address));
}

awaitable<void> set_api_endpoint(std::shared_ptr<App> app, std::string endpoint) {
  std::string trimmed(trim_unicode(endpoint));
  if (trimmed.empty()) {
    // Back to the address built into the program.
    co_await db::remove_setting(app->db, db::setting::kApiEndpoint);
    co_return;
  }
  if (std::optional<std::string> problem = cloud::endpoint_problem(trimmed)) {
    throw Error::format("The cloud address {}.", *problem);
  }
  co_await db::set_setting(app->db, db::setting::kApiEndpoint, std::move(trimmed));
}

awaitable<AppStatus> switch_to_centre(std::shared_ptr<App> app, account::BlockingExecutor blocking) {
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  // Checked before any wait, so a signed-out app changes nothing and sends nothing.
  if (!app->is_signed_in()) throw Error(kSignInFirst);
  co_return co_await account::switch_to_centre_mode(std::move(app), seen, blocking);
}

awaitable<AppStatus> sign_out(std::shared_ptr<App> app, account::BlockingExecutor blocking) {
  // No reset count is read here because this command is itself the reset.
  co_await account::reset_local_data(app);
  co_return co_await account::build_status(std::move(app), blocking);
}

awaitable<AppStatus> app_status(std::shared_ptr<App> app, account::BlockingExecutor blocking) {
  co_return co_await account::build_status(std::move(app), blocking);
}

bool is_admin_pin(const std::string& pin) {
  // Length is in bytes, so a multibyte character fails this check or the digit check: "0123"
  // passes, "123" and "12a4" do not.
  if (pin.size() != 4) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

awaitable<void> set_admin_pin(std::shared_ptr<App> app, Secret pin) {
  // The shape is checked before the reset count is read, so a bad PIN fails without any wait.
  if (!is_admin_pin(pin.expose())) throw Error(kPinShape);
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  // Hashing runs before the pass is taken, so a sign-out is not held up by it.
  std::string hash = co_await hash_pin_async(std::move(pin));
  // The pass lives to the end of the function and covers both writes and the flag; if either write
  // throws, the unlocked flag is left as it was.
  Door::Pass pass = co_await enter_unless_reset(app, seen);
  co_await db::set_setting(app->db, db::setting::kAdminPinHash, std::move(hash));
  co_await db::set_setting(app->db, db::setting::kLockOn, db::setting::kFlagOn);
  // Setting the PIN counts as knowing it, so this run does not have to unlock straight afterwards.
  app->unlocked = true;
}

awaitable<void> set_lock_on(std::shared_ptr<App> app, bool on) {
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  if (on) {
    std::optional<std::string> hash = co_await db::get_setting(app->db, db::setting::kAdminPinHash);
    // Only turning the lock on needs a PIN; turning it off works without one.
    if (!hash) throw Error(kSetPinFirst);
  }
  std::string flag = on ? db::setting::kFlagOn : db::setting::kFlagOff;
  Door::Pass pass = co_await enter_unless_reset(app, seen);
  co_await db::set_setting(app->db, db::setting::kLockOn, std::move(flag));
}

awaitable<void> lock_app(std::shared_ptr<App> app) {
  // No pass or reset count: only the flag in memory changes.
  app->unlocked = false;
  co_return;
}

std::optional<std::chrono::seconds> unlock_wait_left(const std::optional<std::string>& wait_until,
                                                     SysTime now, const LimitOptions& limits) {
  if (!wait_until) return std::nullopt;
  std::optional<SysTime> until = parse_rfc3339(*wait_until);
  // Example: with a longest wait of 300 s, a deadline 30 s ahead gives a wait, while one 600 s
  // ahead gives none.
  if (!until || *until <= now || *until - now > limits.unlock_longest_wait) return std::nullopt;
  // Whole seconds, rounded up: a wait of 0.2 s shows as 1 s.
  return std::chrono::ceil<std::chrono::seconds>(*until - now);
}

awaitable<bool> unlock_app(std::shared_ptr<App> app, Secret pin) {
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  std::optional<std::string> hash = co_await db::get_setting(app->db, db::setting::kAdminPinHash);
  // With no stored PIN any PIN unlocks; the try is neither counted nor delayed.
  if (!hash) {
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    app->unlocked = true;
    co_return true;
  }

  // Held from the read of the run to its rewrite, so two tries at once cannot both read the same
  // count and each store count + 1.
  AsyncMutex::Guard held = co_await app->unlock_lock.lock();
  UnlockRun run = co_await read_unlock_run(app->db);
  if (std::optional<std::chrono::seconds> left =
          unlock_wait_left(run.wait_until, app->clock().now(), app->limits)) {
    // A refused try leaves the stored run unchanged.
    throw Error::format("Too many wrong PINs. Try again in {} s.", left->count());
  }

  // Verifying after the wait check means tries made during a wait cost no hashing.
  const bool ok = co_await verify_pin_async(std::move(pin), std::move(*hash));
  // Taken after verification, so a reset during hashing stops the command before any write.
  Door::Pass pass = co_await enter_unless_reset(app, seen);
  if (ok) {
    // Written only when something is stored, so a right PIN after a clean run costs no write.
    if (run.fails != 0 || run.wait_until) co_await store_unlock_run(app->db, 0, std::nullopt);
    app->unlocked = true;
    co_return true;
  }
  // Example: with two fails stored, this try makes 3 and unlock_wait_after(limits, 3) sets the
  // wait; a wait of 0 stores the count with no deadline.
  const std::int64_t fails = run.fails + 1;
  const std::chrono::seconds wait = unlock_wait_after(app->limits, fails);
  std::optional<std::string> wait_until;
  // The deadline is absolute wall-clock time, so it survives a restart; unlock_wait_left caps it
  // when it is read.
  if (wait.count() > 0) wait_until = format_store_time(app->clock().now() + wait);
  co_await store_unlock_run(app->db, fails, std::move(wait_until));
  co_return false;
}

}  // namespace vellix::commands
