#pragma once
// Who is asking: the guards of the learner API. Every learner route except
// health, sign-in and sign-out begins with learner_from_request and answers
// its refusal unchanged:
//
//   awaitable<Response> api_me(Call call) {
//     LearnerAuth auth = co_await learner_from_request(call.app, call.request.headers);
//     if (Response* refusal = std::get_if<Response>(&auth)) co_return std::move(*refusal);
//     LearnerContext& who = std::get<LearnerContext>(auth);
//     ...
//   }
//
// A learner is known only by the bearer token that sign-in put into App's
// learner table; nothing here writes to the store.
//
// Thread-safety: plain functions; each call owns what it keeps.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "records/seat.hpp"
#include "runtime/runtime.hpp"
#include "server/http_message.hpp"
#include "state/app.hpp"

namespace vellix::server {

// What an authenticated route receives.
struct LearnerContext {
  // The bearer token the request carried.
  std::string token;
  // A copy of the learner's table entry, lastSeen already refreshed: the
  // seat id, username, full name and machine label to act for.
  LearnerSession learner;
  // The seat as read from the store during this request, with the
  // learner's own practice figures on it (sessions of the seat and the
  // learner's username: a former owner's exams are not counted).
  records::SeatView seat;
};

// 401 SIGNED_OUT for a sign-in that has ended: with the sentence of the
// reason the centre ended it for, when it did, else kSignInEnded.
inline constexpr char kSignInEnded[] = "Your sign-in has ended. Sign in again.";
inline constexpr char kSeatGivenAway[] =
    "Your seat was given to another student. Ask your centre which seat is yours now.";
inline constexpr char kExamEndedByCentre[] =
    "The centre ended your exam. It was marked as it stood; sign in to see your result.";
inline constexpr char kPinResetByCentre[] = "The centre reset your PIN. Ask your centre for your new slip.";
Response sign_in_ended_reply(std::optional<App::SignInEnded> why = std::nullopt);
// The same for the token's sign-in, with the reason App keeps for it.
Response sign_in_ended_reply(const App& app, const std::string& token);

// 409 SEAT_CHANGING with kSeatChanging: the reply to a learner of a seat
// that is being given to another student.
Response seat_changing_reply();

// The learner, or the ready reply that refuses the request.
using LearnerAuth = std::variant<LearnerContext, Response>;

// None when this computer is a set-up centre (setting mode exactly "centre"
// and setupDone exactly "1"); else the reply to send: 503 NOT_A_CENTRE, or
// 500 ERROR when a setting cannot be read.
awaitable<std::optional<Response>> require_centre(std::shared_ptr<App> app);

// 503 NOT_A_CENTRE "This computer is not running a CBT centre.": the reply
// of require_centre, and of every learner request while App's door is
// closed.
Response not_a_centre_reply();

// The token of the first Authorization header: its value must hold only tab
// and bytes 0x20-0x7E and begin with exactly "Bearer " (one space); the
// token is the rest with white space trimmed, and may be empty. None
// otherwise.
std::optional<std::string> bearer_token(const Headers& headers);

// In order: require_centre; the bearer token (none: 401 SIGNED_OUT "Sign in
// again."); the learner table entry, whose lastSeen is refreshed even when a
// later step refuses (none: 401 SIGNED_OUT, kSignInEnded or the reason the
// centre ended it for); the seat row (gone: 401 SIGNED_OUT kSignInEnded; of
// another owner era than the sign-in's: 401 SIGNED_OUT kSeatGivenAway when
// the seat has an owner now, else kSignInEnded; the entry stays); the seat not being given away (else
// seat_changing_reply); the seat's practice counts (of the learner's tenure); the seat view. A failed read is
// 500 ERROR. The settings, the seat and its counts are read in one read job.
//
// Not a coroutine itself: the token is read from `headers` before this
// returns, so they need not outlive the call.
awaitable<LearnerAuth> learner_from_request(std::shared_ptr<App> app, const Headers& headers);

}  // namespace vellix::server
