#include "server/sign_in.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "db/seats.hpp"
#include "db/settings.hpp"
#include "records/centre.hpp"
#include "records/json_form.hpp"
#include "server/auth.hpp"
#include "server/replies.hpp"
#include "state/app.hpp"
#include "state/pin_hashing.hpp"
#include "usage/usage_log.hpp"

namespace vellix::server {
namespace {

constexpr char kTarget[] = "vellix_core::server";

constexpr char kNoSeat[] =
    "This username has no seat at this centre. Check the spelling, or ask your centre.";

// NO_SEAT for a username whose seat here was given to another student: the
// same code and the same count against the device, only the words differ.
LearnerError no_seat(const App& app, const std::string& username) {
  if (app.seat_given_away(username)) return learner_error("NO_SEAT", kSeatGivenAway);
  return learner_error("NO_SEAT", kNoSeat);
}
constexpr char kNoPin[] =
    "This seat has no PIN on this computer yet. Ask your centre to reset your PIN and print a new slip.";
constexpr char kLockedNow[] = "Too many wrong PINs. Try again in a few minutes.";
constexpr char kTooManyTries[] = "Too many wrong PINs from this device. Wait a few minutes.";

LearnerError locked(std::string message, std::string until) {
  LearnerError e = learner_error_owned("LOCKED", std::move(message));
  e.lockedUntil = std::move(until);
  return e;
}

// A usage event whose failure must not change the reply: logged and dropped.
awaitable<void> append_usage_quietly(std::shared_ptr<App> app, std::string kind, std::string seat_id,
                                     std::optional<std::string> data) {
  try {
    co_await usage::append_usage(app->db, kind, std::move(seat_id), std::move(data), app->clock_ptr());
  } catch (const std::exception& e) {
    log::warn(kTarget, "usage {}: {}", kind, error_chain(e));
  }
}

}  // namespace

awaitable<std::string> centre_name(std::shared_ptr<App> app) {
  try {
    std::optional<records::CentreStored> centre =
        co_await db::get_json_setting<records::CentreStored>(app->db, db::setting::kCentre);
    if (centre) co_return std::move(centre->name);
  } catch (const std::exception&) {
    // Never a reason to fail: the name shows empty.
  }
  co_return std::string();
}

std::optional<std::string> pin_lock_in_force(const db::Seat& seat, SysTime now) {
  if (!seat.pinLockedUntil) return std::nullopt;
  std::optional<SysTime> until = parse_rfc3339(*seat.pinLockedUntil);
  if (!until || *until <= now) return std::nullopt;
  return seat.pinLockedUntil;
}

SysTime add_seconds(SysTime t, std::int64_t seconds) { return t + std::chrono::seconds(seconds); }

std::string_view device_kind(std::optional<std::string_view> user_agent) {
  std::string_view ua = user_agent.value_or("");
  if (!is_plain_header_text(ua)) ua = {};
  auto has = [ua](std::string_view s) { return ua.find(s) != std::string_view::npos; };
  if (has("Android")) return "Android phone";
  if (has("iPhone") || has("iPad")) return "iPhone/iPad";
  if (has("Windows")) return "Windows computer";
  if (has("Mac OS")) return "Mac";
  return "Computer";
}

std::string machine_label(std::string_view kind, const boost::asio::ip::tcp::endpoint& peer) {
  return fmt::format("{} at {}", kind, peer.address().to_string());
}

awaitable<Response> api_sign_in(Call call, records::SignInReq body) {
  std::shared_ptr<App> app = std::move(call.app);

  std::optional<Response> refusal = co_await require_centre(app);
  if (refusal) co_return std::move(*refusal);

  // A device that has sent too many wrong PINs or usernames of no seat of
  // late, to any seats, is refused before any PIN of it is checked; the
  // seats' own lock-outs are apart from this.
  // The device's place among its recent failed tries is taken before the
  // username is looked up and given back unless the username names no seat
  // or the PIN proves wrong, so that attempts made at once count as well as
  // attempts made one after another, and usernames cannot be tried at
  // speed to learn which ones have seats.
  std::optional<RecentEvents::Place> wrong_pin_place =
      app->wrong_pins.take(call.request.peer.address().to_string(), app->monotonic().now());
  if (!wrong_pin_place) co_return learner_error_reply(learner_error("TOO_MANY_TRIES", kTooManyTries));

  const std::string machine =
      machine_label(device_kind(call.request.headers.first("user-agent")), call.request.peer);

  // Only the holder of the seat's lock reads and writes its PIN state, and
  // the row is read again under the lock, so an attempt that waited sees
  // the count the one before it wrote.
  KeyedAsyncMutex::Guard held;
  std::optional<db::Seat> seat;
  const std::string username = to_lower_unicode(trim_unicode(body.username));
  try {
    std::optional<db::Seat> found = co_await db::seat_by_username(app->db, username);
    if (!found) {
      wrong_pin_place->keep();
      co_return learner_error_reply(no_seat(*app, username));
    }
    held = co_await app->pin_locks.lock(found->id);
    seat = co_await db::seat_by_id(app->db, found->id);
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  if (!seat) {  // removed meanwhile
    wrong_pin_place->keep();
    co_return learner_error_reply(no_seat(*app, username));
  }
  // She holds a seat again: a seat given away before is no longer her news.
  if (seat->username) app->note_seat_owner(*seat->username);

  // While the seat is being given to another student, nobody signs in to
  // it: not the owner leaving it with the PIN still in force.
  if (app->seat_being_given(seat->id))
    co_return learner_error_reply(learner_error("SEAT_CHANGING", kSeatChanging));
  // A seat without a PIN counts among the device's tries as a username of
  // no seat does: else its answer would tell, at no cost, that the
  // username has a seat.
  if (!seat->pinHash) {
    wrong_pin_place->keep();
    co_return learner_error_reply(learner_error("NO_PIN", kNoPin));
  }
  if (std::optional<std::string> until = pin_lock_in_force(*seat, app->clock().now())) {
    co_return learner_error_reply(locked(kLockedNow, std::move(*until)));
  }

  bool right = false;
  try {
    right = co_await verify_pin_async(std::move(body.pin), *seat->pinHash);
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  // The check can wait long for its turn: the centre may have stopped since.
  refusal = co_await require_centre(app);
  if (refusal) co_return std::move(*refusal);

  if (!right) {
    wrong_pin_place->keep();
    // A count outside 0..4 (a row written by hand) counts as the nearest.
    const std::int64_t fails = std::clamp<std::int64_t>(seat->pinFails, 0, kMaxPinFails - 1) + 1;
    if (fails >= kMaxPinFails) {
      std::string until = format_store_time(add_seconds(app->clock().now(), kPinLockSeconds));
      try {
        co_await db::set_pin_fails(app->db, seat->id, 0, until);
      } catch (const std::exception& e) {
        co_return internal_error_reply(e);
      }
      held.release();
      co_await append_usage_quietly(app, std::string(usage::kPinLocked), seat->id, std::nullopt);
      co_return learner_error_reply(
          locked(fmt::format("Too many wrong PINs. Try again in {} minutes.", kPinLockSeconds / 60), until));
    }
    try {
      co_await db::set_pin_fails(app->db, seat->id, fails, std::nullopt);
    } catch (const std::exception& e) {
      co_return internal_error_reply(e);
    }
    const std::int64_t left = kMaxPinFails - fails;
    LearnerError wrong = learner_error_owned(
        "WRONG_PIN", fmt::format("Wrong PIN. {} tr{} left.", left, left == 1 ? "y" : "ies"));
    wrong.triesLeft = left;
    co_return learner_error_reply(std::move(wrong));
  }

  if (std::optional<std::pair<std::string, LearnerSession>> other = app->learner_by_seat(seat->id)) {
    if (other->second.machine != machine && !body.force) {
      LearnerError busy = learner_error_owned(
          "ACTIVE_ELSEWHERE",
          fmt::format("{} is already practising on another computer.", seat->fullName.value_or("")));
      busy.activeMachine = std::move(other->second.machine);
      busy.activeSince = format_rfc3339(other->second.since);
      co_return learner_error_reply(std::move(busy));
    }
    // Same computer, or the learner insists: whoever held it is signed out.
    app->drop_learner_token(other->first);
  }

  std::string token = uuid_v4();
  const SysTime now = app->clock().now();
  app->put_learner(token, LearnerSession{.seatId = seat->id,
                                         .username = seat->username.value_or(""),
                                         .fullName = seat->fullName.value_or(""),
                                         .machine = machine,
                                         .since = now,
                                         .lastSeen = now,
                                         .ownerEra = seat->ownerEra});
  try {
    co_await db::set_pin_fails(app->db, seat->id, 0, std::nullopt);
  } catch (const std::exception& e) {
    // The entry stays: nobody holds its token, and the timekeeper drops it.
    co_return internal_error_reply(e);
  }
  held.release();

  nlohmann::json data = {{"force", body.force}, {"machine", machine}};
  co_await append_usage_quietly(app, std::string(usage::kSignIn), seat->id, usage::usage_data(data));

  std::optional<db::Seat> again;
  try {
    again = co_await db::seat_by_id(app->db, seat->id);
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  std::string centre = co_await centre_name(app);
  SignInReply reply{std::move(token), records::seat_view(again ? *again : *seat), std::move(centre)};
  co_return json_text_reply(json_form::to_text(reply));
}

awaitable<Response> api_sign_out(Call call) {
  std::shared_ptr<App> app = std::move(call.app);
  if (std::optional<std::string> token = bearer_token(call.request.headers)) {
    if (std::optional<LearnerSession> learner = app->find_learner(*token)) {
      co_await append_usage_quietly(app, std::string(usage::kSignOut), learner->seatId, std::nullopt);
    }
    app->drop_learner_token(*token);
  }
  json_form::Value ok = json_form::Value::object();
  ok["ok"] = true;
  co_return json_reply(ok);
}

}  // namespace vellix::server
