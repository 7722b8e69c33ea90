#pragma once
// Learner sign-in with a seat's username and PIN, the PIN lock-out, and
// sign-out: the handlers of POST /api/sign-in and POST /api/sign-out.
//
// Sign-in checks the PIN against the seat's stored Argon2 hash; five wrong
// PINs in a row lock the seat for five minutes; a seat signed in on another
// computer is refused unless the request insists (`force`); a right PIN
// puts a new bearer token into App's learner table.
//
// Attempts on one seat are serialised (App::pin_locks) from reading the
// seat's PIN state to writing its new failure count or issuing the token,
// so that overlapping wrong PINs each count. Wrong PINs, and usernames that
// name no seat, are also counted by client address over all seats
// (App::wrong_pins), so that one device cannot lock the whole room out seat
// by seat, nor list at speed which usernames have seats. Verifications run
// on the hashing pool (runtime/hashing_pool.hpp), so a class signing in at
// once (or someone guessing) holds no worker and only a bounded amount of
// memory.
//
// Thread-safety: plain functions; each call owns what it keeps.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "db/schema.hpp"
#include "records/account.hpp"
#include "records/seat.hpp"
#include "server/router.hpp"

namespace vellix::server {

// Wrong PINs in a row that lock a seat, and for how long.
inline constexpr std::int64_t kMaxPinFails = 5;
inline constexpr std::int64_t kPinLockSeconds = 300;

// The reply to a successful sign-in, written member by member in this order.
struct SignInReply {
  std::string token;
  records::SeatView seat;  // without practice counts
  std::string centreName;  // empty when no centre is stored

  static constexpr auto json_record() {
    using namespace json_form;
    return record("SignInReply", required("token", &SignInReply::token), required("seat", &SignInReply::seat),
                  required("centreName", &SignInReply::centreName));
  }
};

// POST /api/sign-in with its read body. Answers 200 with a SignInReply, a
// LearnerError (NO_SEAT 403, NO_PIN 401, LOCKED 423, WRONG_PIN 401,
// ACTIVE_ELSEWHERE 409, and TOO_MANY_TRIES 429 before anything is read for
// an address with App::limits.wrong_pins_per_address wrong PINs and
// NO_SEAT answers together within its window), the centre check's refusal,
// or 500 ERROR when the store fails. Writes the usage events sign_in and
// pin_locked (their failure changes no reply).
awaitable<Response> api_sign_in(Call call, records::SignInReq body);

// POST /api/sign-out: forgets the bearer token (logging sign_out when it
// was signed in) and always answers 200 {"ok":true}. No centre check.
awaitable<Response> api_sign_out(Call call);

// The stored centre's name; empty text when no centre is stored, it has no
// name, or it cannot be read or does not read (never fails).
awaitable<std::string> centre_name(std::shared_ptr<App> app);

// The seat's pinLockedUntil when it is a valid RFC 3339 time later than
// `now` (to the nanosecond), as stored; none otherwise.
std::optional<std::string> pin_lock_in_force(const db::Seat& seat, SysTime now);

// `t` plus `seconds`.
SysTime add_seconds(SysTime t, std::int64_t seconds);

// The kind of device a User-Agent names: "Android phone", "iPhone/iPad",
// "Windows computer", "Mac" or "Computer" (first match wins; a missing
// header, or one holding a byte other than tab and 0x20-0x7E, is
// "Computer").
std::string_view device_kind(std::optional<std::string_view> user_agent);

// "{device kind} at {peer's IP address}" (no port).
std::string machine_label(std::string_view kind, const boost::asio::ip::tcp::endpoint& peer);

}  // namespace vellix::server
