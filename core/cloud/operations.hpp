#pragma once
// Every GraphQL operation the program sends to the cloud: its text, its
// variables, the client it travels on and the record its reply is read as.
// The texts are a wire format shared with the cloud service and must not
// change by a character. Values always travel in the variables, never inside
// a text.
//
// Each function below is one graphql_call (cloud/graphql_call.hpp) and fails
// as that call does. They take everything by value (they are coroutines).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "cloud/cloud_client.hpp"
#include "records/account.hpp"
#include "records/centre.hpp"
#include "records/check_in.hpp"
#include "records/correction.hpp"
#include "records/json_form.hpp"
#include "records/pack.hpp"
#include "records/seat.hpp"
#include "runtime/runtime.hpp"

namespace vellix::cloud {

enum class Operation {
  desktopLogin,
  registerAccount,  // the operation `register`
  desktopCentre,
  desktopCentreCreate,
  desktopCentreUpdate,
  desktopCentreStop,
  desktopCheckIn,
  desktopCatalogue,
  desktopPack,
  desktopSeatsAssign,
  desktopSeatWebsitePassword,
  desktopUsernameCheck,
  desktopSeatChangeRequest,
  requestPasswordReset,
  getExamCorrections,
};

inline constexpr Operation kAllOperations[] = {
    Operation::desktopLogin,
    Operation::registerAccount,
    Operation::desktopCentre,
    Operation::desktopCentreCreate,
    Operation::desktopCentreUpdate,
    Operation::desktopCentreStop,
    Operation::desktopCheckIn,
    Operation::desktopCatalogue,
    Operation::desktopPack,
    Operation::desktopSeatsAssign,
    Operation::desktopSeatWebsitePassword,
    Operation::desktopUsernameCheck,
    Operation::desktopSeatChangeRequest,
    Operation::requestPasswordReset,
    Operation::getExamCorrections,
};

// The operation's field name as the cloud knows it ("register" for
// registerAccount).
std::string_view operation_name(Operation op);

// The finished operation text, templates filled with their selection set.
// Built anew on every call.
std::string operation_text(Operation op);

// True for the operations that travel on http_long (240 s): desktopCheckIn,
// desktopPack, desktopSeatsAssign and getExamCorrections.
bool uses_long_client(Operation op);

// ---- selection sets -------------------------------------------------------
// Member names in order, single spaces between them, a sub-selection as
// "name { ... }".

std::string account_selection();
std::string device_selection();
std::string seat_selection();
std::string centre_selection();
std::string pack_info_selection();
std::string check_in_selection();

// ---- the operations -------------------------------------------------------

// desktopLogin {u, p}: the user name and the password exactly as given.
awaitable<records::Auth> desktop_login(CloudClient client, std::string user_name, Secret password);

// register {i}: the registration input exactly as the desktop gave it.
awaitable<records::Auth> register_account(CloudClient client, json_form::Value input);

// desktopCentre with {} as variables; a null centre is none.
awaitable<std::optional<records::CentreDto>> fetch_centre(CloudClient client);

// The input of desktopCentreCreate and desktopCentreUpdate.
struct CentreInput {
  std::string name;
  std::string state;
  std::string phone;
};

// desktopCentreCreate {i: {name, state, phone}}.
awaitable<records::CentreDto> create_centre(CloudClient client, CentreInput input);

// desktopCentreUpdate {i: {name, state, phone}}.
awaitable<records::CentreDto> update_centre(CloudClient client, CentreInput input);

// desktopCentreStop {d: device id}: the field's boolean.
awaitable<bool> stop_centre(CloudClient client, std::string device_id);

// desktopCheckIn {i: the check-in input (records::check_in_input)}, on http_long.
awaitable<records::CheckInDto> send_check_in(CloudClient client, json_form::Value input);

// desktopCatalogue {d: device id}.
awaitable<std::vector<records::PackInfoDto>> fetch_catalogue(CloudClient client, std::string device_id);

// desktopPack {d: device id, p: pack id}, on http_long.
awaitable<records::PackDto> fetch_pack(CloudClient client, std::string device_id, std::string pack_id);

// desktopSeatsAssign {d: device id, r: the rows as SeatAssignInput objects},
// on http_long. The rows are sent as given (the caller trims them); a row
// without a class has no className member.
awaitable<std::vector<records::SeatDto>> assign_seat_owners(CloudClient client, std::string device_id,
                                                            std::vector<records::NewOwner> rows);

// desktopSeatWebsitePassword {s: seat id}.
awaitable<records::SeatDto> new_website_password(CloudClient client, std::string seat_id);

// desktopUsernameCheck {u: user name}.
awaitable<records::UsernameCheckDto> check_username(CloudClient client, std::string username);

// desktopSeatChangeRequest {s, k, n, r}; an absent name or reason is null.
awaitable<records::ChangeRequestDto> request_seat_change(CloudClient client, std::string seat_id,
                                                         std::string kind,
                                                         std::optional<std::string> requested_name,
                                                         std::optional<std::string> reason);

// requestPasswordReset {e: e-mail}; whatever the field holds is accepted.
awaitable<void> request_password_reset(CloudClient client, std::string email);

// getExamCorrections {s: session id}, on http_long.
awaitable<records::CorrectionsDto> exam_corrections(CloudClient client, std::string session_id);

}  // namespace vellix::cloud
