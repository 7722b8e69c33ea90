/*
 * Command bodies that move their arguments into centre, cloud and LAN calls and return what those
 * calls give back. centre_setup does one more thing: after the centre is set up, it locks the
 * shell's core and starts LAN presence on it if a core is present. The PIN commands pass a fresh
 * operating-system random source into each centre call.
 */
#include "commands/centre_commands.hpp"

#include "base/text.hpp"
#include "centre/centre_admin.hpp"
#include "centre/pins.hpp"
#include "centre/seats.hpp"
#include "cloud/operations.hpp"
#include "lan/presence.hpp"
#include "state/app.hpp"

namespace vellix::commands {

awaitable<account::AppStatus> centre_setup(std::shared_ptr<App> app, std::shared_ptr<ShellAccess> shell,
                                           std::string name, std::string state, std::string phone,
                                           BlockingExecutor blocking) {
  cloud::CentreInput input{.name = std::move(name), .state = std::move(state), .phone = std::move(phone)};
  account::AppStatus status = co_await centre::set_up_centre(std::move(app), std::move(input), blocking);
  // The core lock is taken only after set_up_centre returns, so a failed setup starts no LAN
  // presence.
  LockedCore locked = co_await shell->lock_core();
  // When no core is stored, this step is skipped and the setup still succeeds.
  if (locked.core) co_await lan::start_lan_presence_on(blocking, *locked.core);
  // This status was built before LAN presence started, so it can predate that step.
  co_return status;
}

awaitable<account::AppStatus> centre_update(std::shared_ptr<App> app, std::string name, std::string state,
                                            std::string phone, BlockingExecutor blocking) {
  cloud::CentreInput input{.name = std::move(name), .state = std::move(state), .phone = std::move(phone)};
  co_return co_await centre::update_centre_details(std::move(app), std::move(input), blocking);
}

awaitable<account::AppStatus> centre_stop(std::shared_ptr<App> app, BlockingExecutor blocking) {
  co_return co_await centre::stop_centre_here(std::move(app), blocking);
}

awaitable<std::vector<records::SeatView>> seats(std::shared_ptr<App> app) {
  co_return co_await centre::list_seats(std::move(app));
}

awaitable<std::vector<records::SeatCredential>> assign_seats(std::shared_ptr<App> app,
                                                             std::vector<records::NewOwner> rows,
                                                             std::optional<bool> emptyOnly) {
  // An absent or null emptyOnly becomes false, so any seat may be named.
  co_return co_await centre::assign_seats(std::move(app), std::move(rows), os_random(),
                                          emptyOnly.value_or(false));
}

awaitable<records::SeatCredential> reset_pin(std::shared_ptr<App> app, std::string seatId, bool website) {
  co_return co_await centre::reset_seat_pin(std::move(app), std::move(seatId), website, os_random());
}

awaitable<records::UsernameCheckDto> username_check(std::shared_ptr<App> app, std::string username) {
  // App is moved into cloud_client because nothing later here needs it.
  cloud::CloudClient client = co_await cloud_client(std::move(app));
  std::string trimmed(trim_unicode(username));
  co_return co_await cloud::check_username(std::move(client), std::move(trimmed));
}

awaitable<records::SeatView> request_spelling(std::shared_ptr<App> app, std::string seatId,
                                              std::string newName, std::optional<std::string> reason) {
  co_return co_await centre::request_spelling_change(std::move(app), std::move(seatId), std::move(newName),
                                                     std::move(reason));
}

}  // namespace vellix::commands
