/*
 * Maps each cloud operation to its GraphQL text, its field name and its time-out class, and wraps
 * each in a typed call. Selection sets are built by nesting the selection functions, so the centre
 * selection carries its device and seats and the check-in selection carries the student, centre,
 * packs and result fields. Every public wrapper packs its arguments into a variables object whose
 * keys match the $ names of its text. It then goes through call, which takes the text from
 * operation_text and the client from uses_long_client and hands both to graphql_call.
 */
#include "cloud/operations.hpp"

#include "cloud/graphql_call.hpp"

namespace vellix::cloud {
namespace {

using json_form::Value;

// The texts; "{}" marks where a template takes its selection set.
constexpr std::string_view kDesktopLogin =
    "mutation($u: String!, $p: String!) { desktopLogin(userName: $u, password: $p) { token student { {} } } "
    "}";
// This uses the same token and student shape as desktopLogin, so both replies read as
// records::Auth.
constexpr std::string_view kRegister =
    "mutation($i: RegisterInput!) { register(input: $i) { token student { {} } } }";
// It takes no variables, so fetch_centre sends an empty object.
constexpr std::string_view kDesktopCentre = "query { desktopCentre { {} } }";
constexpr std::string_view kDesktopCentreCreate =
    "mutation($i: CentreInput!) { desktopCentreCreate(input: $i) { {} } }";
constexpr std::string_view kDesktopCentreUpdate =
    "mutation($i: CentreInput!) { desktopCentreUpdate(input: $i) { {} } }";
// It has no selection set because the field returns a scalar, which stop_centre reads as bool.
constexpr std::string_view kDesktopCentreStop = "mutation($d: String!) { desktopCentreStop(deviceId: $d) }";
constexpr std::string_view kDesktopCheckIn =
    "mutation($i: DesktopCheckInInput!) { desktopCheckIn(input: $i) { {} } }";
constexpr std::string_view kDesktopCatalogue = "query($d: String!) { desktopCatalogue(deviceId: $d) { {} } }";
// The selection is written out in full rather than filled, so operation_text copies this text
// unchanged.
constexpr std::string_view kDesktopPack =
    "query($d: String!, $p: String!) { desktopPack(deviceId: $d, packId: $p) { packId exam subject version "
    "years "
    "questions { id question options answer explanation examType examSubject examYear questionType imageUrl "
    "isAI } "
    "} }";
// $r is a non-null list of non-null SeatAssignInput, which assign_seat_owners builds from its rows
// with json_form::to_value.
constexpr std::string_view kDesktopSeatsAssign =
    "mutation($d: String!, $r: [SeatAssignInput!]!) { desktopSeatsAssign(deviceId: $d, rows: $r) { {} } }";
constexpr std::string_view kDesktopSeatWebsitePassword =
    "mutation($s: String!) { desktopSeatWebsitePassword(seatId: $s) { {} } }";
constexpr std::string_view kDesktopUsernameCheck =
    "query($u: String!) { desktopUsernameCheck(username: $u) { available exists fullName hasActiveSeat "
    "problem } }";
// $n and $r may be null, and request_seat_change always sends both keys, with JSON null for an
// absent value.
constexpr std::string_view kDesktopSeatChangeRequest =
    "mutation($s: String!, $k: String!, $n: String, $r: String) { desktopSeatChangeRequest(seatId: $s, kind: "
    "$k, "
    "requestedName: $n, reason: $r) { id seatId kind requestedName reason status createdAt decidedAt } }";
// Only success is selected, and request_password_reset reads the reply as a generic Value and
// ignores it.
constexpr std::string_view kRequestPasswordReset =
    "mutation($e: String!) { requestPasswordReset(email: $e) { success } }";
// This is one of the four operations that run on the long client.
constexpr std::string_view kGetExamCorrections =
    "query($s: String!) { getExamCorrections(sessionId: $s) { questions { id question options correctAnswer "
    "userAnswer isCorrect explanation examSubject imageUrl questionType score reason } } }";

// The template with its one "{}" replaced by `selection`.
std::string fill(std::string_view tmpl, const std::string& selection) {
  std::string out(tmpl);
  // Every GraphQL brace in the templates is followed by a space, so the first "{}" found is the
  // placeholder and not part of the query's own braces.
  auto at = out.find("{}");
  // For example, fill(kDesktopCentre, "id name") gives "query { desktopCentre { id name } }".
  out.replace(at, 2, selection);
  return out;
}

// For example, nested("device", "deviceId platform") gives "device { deviceId platform }".
std::string nested(std::string_view name, const std::string& selection) {
  return std::string(name) + " { " + selection + " }";
}

// Every wrapper goes through here, so the operation alone decides both the text and the client,
// and the text is rebuilt on each call.
template <class T>
awaitable<T> call(CloudClient client, Operation op, Value variables) {
  std::string text = operation_text(op);
  co_return co_await graphql_call<T>(std::move(client), std::move(text), std::move(variables),
                                     uses_long_client(op));
}

// An absent value becomes JSON null rather than a missing key, so the variable is still sent.
Value nullable(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }

// It holds the three CentreInput fields under their GraphQL names, and create_centre and
// update_centre send the same shape.
Value centre_input(const CentreInput& input) {
  return Value{{"name", input.name}, {"state", input.state}, {"phone", input.phone}};
}

}  // namespace

// The name matches the enum's spelling except for registerAccount, whose field is register.
std::string_view operation_name(Operation op) {
  switch (op) {
    case Operation::desktopLogin:
      return "desktopLogin";
    case Operation::registerAccount:
      return "register";
    case Operation::desktopCentre:
      return "desktopCentre";
    case Operation::desktopCentreCreate:
      return "desktopCentreCreate";
    case Operation::desktopCentreUpdate:
      return "desktopCentreUpdate";
    case Operation::desktopCentreStop:
      return "desktopCentreStop";
    case Operation::desktopCheckIn:
      return "desktopCheckIn";
    case Operation::desktopCatalogue:
      return "desktopCatalogue";
    case Operation::desktopPack:
      return "desktopPack";
    case Operation::desktopSeatsAssign:
      return "desktopSeatsAssign";
    case Operation::desktopSeatWebsitePassword:
      return "desktopSeatWebsitePassword";
    case Operation::desktopUsernameCheck:
      return "desktopUsernameCheck";
    case Operation::desktopSeatChangeRequest:
      return "desktopSeatChangeRequest";
    case Operation::requestPasswordReset:
      return "requestPasswordReset";
    case Operation::getExamCorrections:
      return "getExamCorrections";
  }
  // Reached for a value that no case names, giving an empty name.
  return "";
}

// Templated operations take their selection from the functions below, and the others are copied as
// they stand.
std::string operation_text(Operation op) {
  switch (op) {
    case Operation::desktopLogin:
      return fill(kDesktopLogin, account_selection());
    case Operation::registerAccount:
      return fill(kRegister, account_selection());
    case Operation::desktopCentre:
      return fill(kDesktopCentre, centre_selection());
    case Operation::desktopCentreCreate:
      return fill(kDesktopCentreCreate, centre_selection());
    case Operation::desktopCentreUpdate:
      return fill(kDesktopCentreUpdate, centre_selection());
    case Operation::desktopCentreStop:
      return std::string(kDesktopCentreStop);
    case Operation::desktopCheckIn:
      return fill(kDesktopCheckIn, check_in_selection());
    case Operation::desktopCatalogue:
      return fill(kDesktopCatalogue, pack_info_selection());
    case Operation::desktopPack:
      return std::string(kDesktopPack);
    case Operation::desktopSeatsAssign:
      return fill(kDesktopSeatsAssign, seat_selection());
    case Operation::desktopSeatWebsitePassword:
      return fill(kDesktopSeatWebsitePassword, seat_selection());
    case Operation::desktopUsernameCheck:
      return std::string(kDesktopUsernameCheck);
    case Operation::desktopSeatChangeRequest:
      return std::string(kDesktopSeatChangeRequest);
    case Operation::requestPasswordReset:
      return std::string(kRequestPasswordReset);
    case Operation::getExamCorrections:
      return std::string(kGetExamCorrections);
  }
  // Reached for a value that no case names, giving an empty text.
  return "";
}

// These four get http_long (240 s according to graphql_call's notes), and every other operation
// gets http (60 s).
bool uses_long_client(Operation op) {
  switch (op) {
    case Operation::desktopCheckIn:
    case Operation::desktopPack:
    case Operation::desktopSeatsAssign:
    case Operation::getExamCorrections:
      return true;
    default:
      return false;
  }
}

// Login, register and the check-in's student all share this selection, so the three replies carry
// the same account fields.
std::string account_selection() { return "id userName firstName lastName email"; }

// In the code shown, only centre_selection uses this selection.
std::string device_selection() { return "deviceId machineLabel platform lastCheckInAt"; }

// It is used by seat assignment, the website password and centre_selection, and spellingRequest
// selects the same fields as the desktopSeatChangeRequest reply.
std::string seat_selection() {
  return "id number studentId username fullName className assignedAt assignedBy " +
         nested("spellingRequest", "id seatId kind requestedName reason status createdAt decidedAt") +
         " lastPracticeAt practices websitePassword";
}

// The result begins "id name state phone ownerUsername createdAt device { deviceId machineLabel
// platform lastCheckInAt } seats { id number ... }".
std::string centre_selection() {
  return "id name state phone ownerUsername createdAt " + nested("device", device_selection()) + " " +
         nested("seats", seat_selection());
}

// It is used by the catalogue and the check-in's packs, and here questions is a plain field rather
// than the list that desktopPack selects.
std::string pack_info_selection() { return "packId exam subject version questions years sizeBytes"; }

// This is the largest selection, built from the account, centre and pack selections plus result
// fields, so changing any of those functions also changes what the check-in reply must hold.
std::string check_in_selection() {
  return "kind " + nested("student", account_selection()) + " " + nested("centre", centre_selection()) + " " +
         nested("packs", pack_info_selection()) + " " + nested("results", "clientSessionId serverSessionId") +
         " " +
         nested("theoryMarks", "clientSessionId questionId score reason isCorrect " +
                                   nested("subjectScores", "subject score")) +
         " " +
         nested("otherResults", "id at exam year " + nested("subjects", "name score right total") +
                                    " total outOf minutes correct wrong unanswered theoryPending origin") +
         " usageAckSeq usageChainOk";
}

awaitable<records::Auth> desktop_login(CloudClient client, std::string user_name, Secret password) {
  // The password leaves its Secret here to become the $p variable, and the body text built from
  // the variables is wiped by http_exchange once it has been sent.
  Value vars{{"u", std::move(user_name)}, {"p", password.expose()}};
  co_return co_await call<records::Auth>(std::move(client), Operation::desktopLogin, std::move(vars));
}

// `input` goes in as $i exactly as given, and its shape is not checked here.
awaitable<records::Auth> register_account(CloudClient client, Value input) {
  Value vars = Value::object();
  vars["i"] = std::move(input);
  co_return co_await call<records::Auth>(std::move(client), Operation::registerAccount, std::move(vars));
}

// A null desktopCentre reply reads as none, following graphql_call's rule for std::optional.
awaitable<std::optional<records::CentreDto>> fetch_centre(CloudClient client) {
  co_return co_await call<std::optional<records::CentreDto>>(std::move(client), Operation::desktopCentre,
                                                             Value::object());
}

// It shares its variables with update_centre, and only the operation differs.
awaitable<records::CentreDto> create_centre(CloudClient client, CentreInput input) {
  Value vars{{"i", centre_input(input)}};
  co_return co_await call<records::CentreDto>(std::move(client), Operation::desktopCentreCreate,
                                              std::move(vars));
}

// It shares its variables with create_centre, and the cloud answers with the updated centre.
awaitable<records::CentreDto> update_centre(CloudClient client, CentreInput input) {
  Value vars{{"i", centre_input(input)}};
  co_return co_await call<records::CentreDto>(std::move(client), Operation::desktopCentreUpdate,
                                              std::move(vars));
}

// The reply is the bare scalar of desktopCentreStop.
awaitable<bool> stop_centre(CloudClient client, std::string device_id) {
  Value vars{{"d", std::move(device_id)}};
  co_return co_await call<bool>(std::move(client), Operation::desktopCentreStop, std::move(vars));
}

// It runs on the long client, and `input` passes through unchanged as $i.
awaitable<records::CheckInDto> send_check_in(CloudClient client, Value input) {
  Value vars = Value::object();
  vars["i"] = std::move(input);
  co_return co_await call<records::CheckInDto>(std::move(client), Operation::desktopCheckIn, std::move(vars));
}

// The reply is a list of pack summaries, each carrying its size in sizeBytes.
awaitable<std::vector<records::PackInfoDto>> fetch_catalogue(CloudClient client, std::string device_id) {
  Value vars{{"d", std::move(device_id)}};
  co_return co_await call<std::vector<records::PackInfoDto>>(std::move(client), Operation::desktopCatalogue,
                                                             std::move(vars));
}

// It runs on the long client because the reply carries every question of the pack with its fields.
awaitable<records::PackDto> fetch_pack(CloudClient client, std::string device_id, std::string pack_id) {
  Value vars{{"d", std::move(device_id)}, {"p", std::move(pack_id)}};
  co_return co_await call<records::PackDto>(std::move(client), Operation::desktopPack, std::move(vars));
}

// The rows become $r, and the reply lists the seats with the full seat selection.
awaitable<std::vector<records::SeatDto>> assign_seat_owners(CloudClient client, std::string device_id,
                                                            std::vector<records::NewOwner> rows) {
  Value vars = Value::object();
  vars["d"] = std::move(device_id);
  vars["r"] = json_form::to_value(rows);
  co_return co_await call<std::vector<records::SeatDto>>(std::move(client), Operation::desktopSeatsAssign,
                                                         std::move(vars));
}

// One seat id goes in and the whole seat comes back, with websitePassword among its fields.
awaitable<records::SeatDto> new_website_password(CloudClient client, std::string seat_id) {
  Value vars{{"s", std::move(seat_id)}};
  co_return co_await call<records::SeatDto>(std::move(client), Operation::desktopSeatWebsitePassword,
                                            std::move(vars));
}

// Only the username is sent, and the fields read back are fixed in kDesktopUsernameCheck.
awaitable<records::UsernameCheckDto> check_username(CloudClient client, std::string username) {
  Value vars{{"u", std::move(username)}};
  co_return co_await call<records::UsernameCheckDto>(std::move(client), Operation::desktopUsernameCheck,
                                                     std::move(vars));
}

awaitable<records::ChangeRequestDto> request_seat_change(CloudClient client, std::string seat_id,
                                                         std::string kind,
                                                         std::optional<std::string> requested_name,
                                                         std::optional<std::string> reason) {
  Value vars = Value::object();
  vars["s"] = std::move(seat_id);
  vars["k"] = std::move(kind);
  // Both optional arguments are sent through nullable, so an absent name or reason arrives as
  // null.
  vars["n"] = nullable(requested_name);
  vars["r"] = nullable(reason);
  co_return co_await call<records::ChangeRequestDto>(std::move(client), Operation::desktopSeatChangeRequest,
                                                     std::move(vars));
}

awaitable<void> request_password_reset(CloudClient client, std::string email) {
  Value vars{{"e", std::move(email)}};
  // The reply is read as a generic Value and discarded, so only the failures listed for
  // graphql_call reach the caller.
  co_await call<Value>(std::move(client), Operation::requestPasswordReset, std::move(vars));
}

// It runs on the long client, and the session id is sent as $s.
awaitable<records::CorrectionsDto> exam_corrections(CloudClient client, std::string session_id) {
  Value vars{{"s", std::move(session_id)}};
  co_return co_await call<records::CorrectionsDto>(std::move(client), Operation::getExamCorrections,
                                                   std::move(vars));
}

}  // namespace vellix::cloud
