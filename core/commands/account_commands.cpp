#include "commands/account_commands.hpp"

#include "account/centre_mode.hpp"
#include "account/reset.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "cloud/operations.hpp"
#include "db/settings.hpp"
#include "state/app.hpp"
#include "state/pin_hashing.hpp"
#include "sync/check_in.hpp"

namespace vellix::commands {

namespace {

// desktopLogin with the user name trimmed and the password as sent, then
// save_session.
awaitable<void> sign_in(std::shared_ptr<App> app, std::string username, Secret password) {
  cloud::CloudClient client = co_await cloud_client(app);
  std::string user(trim_unicode(username));
  records::Auth auth = co_await cloud::desktop_login(std::move(client), std::move(user), std::move(password));
  co_await sync::save_session(std::move(app), std::move(auth.token), std::move(auth.student));
}

}  // namespace

awaitable<AppStatus> personal_sign_in(std::shared_ptr<App> app, std::string username, Secret password,
                                      account::BlockingExecutor blocking) {
  co_await sign_in(app, std::move(username), std::move(password));
  co_await db::set_setting(app->db, db::setting::kMode, account::kPersonalMode);
  co_return co_await account::build_status(std::move(app), blocking);
}

awaitable<AppStatus> centre_sign_in(std::shared_ptr<App> app, std::string username, Secret password,
                                    account::BlockingExecutor blocking) {
  co_await sign_in(app, std::move(username), std::move(password));
  co_return co_await account::enter_centre_mode(std::move(app), blocking);
}

awaitable<AppStatus> centre_create_account(std::shared_ptr<App> app, json_form::Value input,
                                           account::BlockingExecutor blocking) {
  cloud::CloudClient client = co_await cloud_client(app);
  records::Auth auth = co_await cloud::register_account(std::move(client), std::move(input));
  co_await sync::save_session(app, std::move(auth.token), std::move(auth.student));
  co_return co_await account::enter_centre_mode(std::move(app), blocking);
}

awaitable<sync::CheckInSummary> reauth(std::shared_ptr<App> app, Secret password) {
  std::optional<records::Me> me = co_await db::get_json_setting<records::Me>(app->db, db::setting::kMe);
  if (!me) throw Error(kSignInFirst);
  cloud::CloudClient client = co_await cloud_client(app);
  records::Auth auth =
      co_await cloud::desktop_login(std::move(client), std::move(me->username), std::move(password));
  co_await sync::save_session(app, std::move(auth.token), std::move(auth.student));
  co_return co_await sync::run_check_in(std::move(app));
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
  if (!app->is_signed_in()) throw Error(kSignInFirst);
  co_return co_await account::enter_centre_mode(std::move(app), blocking);
}

awaitable<AppStatus> sign_out(std::shared_ptr<App> app, account::BlockingExecutor blocking) {
  co_await account::reset_local_data(app);
  co_return co_await account::build_status(std::move(app), blocking);
}

awaitable<AppStatus> app_status(std::shared_ptr<App> app, account::BlockingExecutor blocking) {
  co_return co_await account::build_status(std::move(app), blocking);
}

bool is_admin_pin(const std::string& pin) {
  if (pin.size() != 4) return false;
  for (char c : pin) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

awaitable<void> set_admin_pin(std::shared_ptr<App> app, Secret pin) {
  if (!is_admin_pin(pin.expose())) throw Error(kPinShape);
  std::string hash = co_await hash_pin_async(std::move(pin));
  co_await db::set_setting(app->db, db::setting::kAdminPinHash, std::move(hash));
  co_await db::set_setting(app->db, db::setting::kLockOn, db::setting::kFlagOn);
  app->unlocked = true;
}

awaitable<void> set_lock_on(std::shared_ptr<App> app, bool on) {
  if (on) {
    std::optional<std::string> hash = co_await db::get_setting(app->db, db::setting::kAdminPinHash);
    if (!hash) throw Error(kSetPinFirst);
  }
  std::string flag = on ? db::setting::kFlagOn : db::setting::kFlagOff;
  co_await db::set_setting(app->db, db::setting::kLockOn, std::move(flag));
}

awaitable<void> lock_app(std::shared_ptr<App> app) {
  app->unlocked = false;
  co_return;
}

awaitable<bool> unlock_app(std::shared_ptr<App> app, Secret pin) {
  std::optional<std::string> hash = co_await db::get_setting(app->db, db::setting::kAdminPinHash);
  bool ok = true;
  if (hash) ok = co_await verify_pin_async(std::move(pin), std::move(*hash));
  if (ok) app->unlocked = true;
  co_return ok;
}

}  // namespace vellix::commands
