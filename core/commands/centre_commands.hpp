#pragma once
// Bodies of the desktop commands about the centre and its seats:
// centre_setup, centre_update, centre_stop, seats, assign_seats, reset_pin,
// username_check and request_spelling. The dispatcher waits for the core and
// hands each body the App (and the shell or the blocking pool where it needs
// one); the result is what json_form::to_text writes, the error what
// error_text makes of it. The logic is in core/centre/.
//
// Names typed by the centre are trimmed of Unicode white space at both ends;
// PINs are drawn from the operating system's random source and hashed on the
// hashing pool.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/status.hpp"
#include "commands/network_commands.hpp"
#include "records/account.hpp"
#include "records/seat.hpp"
#include "runtime/runtime.hpp"

namespace vellix::commands {

// `centre_setup` {name, state, phone}: centre::set_up_centre, then, holding
// the shell's lock, the LAN presence on the started core (when it is
// stored; on the blocking pool). Answers the snapshot taken before the LAN
// presence step.
awaitable<account::AppStatus> centre_setup(std::shared_ptr<App> app, std::shared_ptr<ShellAccess> shell,
                                           std::string name, std::string state, std::string phone,
                                           BlockingExecutor blocking);

// `centre_update` {name, state, phone}: centre::update_centre_details.
awaitable<account::AppStatus> centre_update(std::shared_ptr<App> app, std::string name, std::string state,
                                            std::string phone, BlockingExecutor blocking);

// `centre_stop` {}: centre::stop_centre_here.
awaitable<account::AppStatus> centre_stop(std::shared_ptr<App> app, BlockingExecutor blocking);

// `seats` {}: centre::list_seats.
awaitable<std::vector<records::SeatView>> seats(std::shared_ptr<App> app);

// `assign_seats` {rows, emptyOnly}: centre::assign_seats with new PINs from
// the operating system; with emptyOnly true, only seats that have no owner
// may be named (absent or null: any seat, as the command always took).
awaitable<std::vector<records::SeatCredential>> assign_seats(std::shared_ptr<App> app,
                                                             std::vector<records::NewOwner> rows,
                                                             std::optional<bool> emptyOnly = std::nullopt);

// `reset_pin` {seatId, website}: centre::reset_seat_pin with a new PIN from
// the operating system.
awaitable<records::SeatCredential> reset_pin(std::shared_ptr<App> app, std::string seatId, bool website);

// `username_check` {username}: desktopUsernameCheck with the user name
// trimmed (its case kept), sent with whatever session is held (the cloud
// decides); the reply as it reads. Nothing is stored.
awaitable<records::UsernameCheckDto> username_check(std::shared_ptr<App> app, std::string username);

// `request_spelling` {seatId, newName, reason}: centre::request_spelling_change.
awaitable<records::SeatView> request_spelling(std::shared_ptr<App> app, std::string seatId,
                                              std::string newName, std::optional<std::string> reason);

}  // namespace vellix::commands
