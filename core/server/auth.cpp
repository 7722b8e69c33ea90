#include "server/auth.hpp"

#include "base/text.hpp"
#include "db/learner_reads.hpp"
#include "db/settings.hpp"
#include "server/replies.hpp"

namespace vellix::server {
namespace {

constexpr char kNotACentre[] = "This computer is not running a CBT centre.";
constexpr char kSignInAgain[] = "Sign in again.";
constexpr std::string_view kBearer = "Bearer ";

Response signed_out(std::string_view message) { return error_reply_str(401, "SIGNED_OUT", message); }

bool is_set_up_centre(const db::LearnerRequestReads& reads) {
  return reads.mode && *reads.mode == "centre" && reads.setupDone && *reads.setupDone == db::setting::kFlagOn;
}

awaitable<LearnerAuth> learner_for_token(std::shared_ptr<App> app, std::optional<std::string> token) {
  // The entry is looked at (not refreshed) first only to know which seat to
  // read along with the centre check, in the same read job.
  // The practice figures read with it are the learner's own on that seat.
  std::optional<LearnerSession> known;
  std::optional<std::string> seat_id;
  std::optional<db::Tenure> tenure;
  if (token) known = app->find_learner(*token);
  if (known) {
    seat_id = known->seatId;
    tenure = known->tenure();
  }

  db::LearnerRequestReads reads;
  try {
    reads = co_await db::learner_request_reads(app->db, std::move(seat_id), std::move(tenure));
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  if (!is_set_up_centre(reads)) co_return not_a_centre_reply();
  if (!token) co_return signed_out(kSignInAgain);

  // Refreshed before the seat is looked at, so a request refused below
  // still keeps the sign-in alive.
  std::optional<LearnerSession> learner = app->touch_learner(*token);
  if (!learner) co_return sign_in_ended_reply(*app, *token);
  // A token is put in the table once, with its seat, before its holder can
  // know it; an entry that was not there at the look (or names another
  // seat or learner) cannot happen, and would not be trusted with the seat
  // read for it.
  if (!known || known->seatId != learner->seatId || known->tenure() != learner->tenure()) {
    co_return sign_in_ended_reply();
  }

  try {
    if (reads.seat_error) std::rethrow_exception(reads.seat_error);
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  // A sign-in acts for the owner of its era only: once the seat has passed
  // to another student it has ended, whatever the names.
  if (!reads.seat) co_return sign_in_ended_reply();
  if (reads.seat->ownerEra != learner->ownerEra) {
    // Given to another student, or only left empty (no reason then).
    if (reads.seat->username) co_return sign_in_ended_reply(App::SignInEnded::seat_given);
    co_return sign_in_ended_reply();
  }
  if (app->seat_being_given(learner->seatId)) co_return seat_changing_reply();

  std::optional<records::PracticeCounts> mine;
  if (reads.practice.count > 0) {
    mine = records::PracticeCounts{reads.practice.count, std::move(reads.practice.lastStartedAt)};
  }
  co_return LearnerContext{std::move(*token), std::move(*learner), records::seat_view(*reads.seat, mine)};
}

}  // namespace

awaitable<std::optional<Response>> require_centre(std::shared_ptr<App> app) {
  // The same two settings, in one read job, as a learner request reads them.
  db::LearnerRequestReads reads;
  try {
    reads = co_await db::learner_request_reads(app->db, std::nullopt);
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  if (!is_set_up_centre(reads)) co_return not_a_centre_reply();
  co_return std::nullopt;
}

Response sign_in_ended_reply(std::optional<App::SignInEnded> why) {
  if (!why) return signed_out(kSignInEnded);
  switch (*why) {
    case App::SignInEnded::seat_given:
      return signed_out(kSeatGivenAway);
    case App::SignInEnded::exam_ended:
      return signed_out(kExamEndedByCentre);
    case App::SignInEnded::pin_reset:
      return signed_out(kPinResetByCentre);
  }
  return signed_out(kSignInEnded);
}

Response sign_in_ended_reply(const App& app, const std::string& token) {
  return sign_in_ended_reply(app.sign_in_ended(token));
}

Response seat_changing_reply() { return error_reply_str(409, "SEAT_CHANGING", kSeatChanging); }

Response not_a_centre_reply() { return error_reply_str(503, "NOT_A_CENTRE", kNotACentre); }

std::optional<std::string> bearer_token(const Headers& headers) {
  std::optional<std::string_view> value = headers.first("authorization");
  if (!value || value->empty() || !is_plain_header_text(*value)) return std::nullopt;
  if (value->substr(0, kBearer.size()) != kBearer) return std::nullopt;
  return std::string(trim_unicode(value->substr(kBearer.size())));
}

awaitable<LearnerAuth> learner_from_request(std::shared_ptr<App> app, const Headers& headers) {
  return learner_for_token(std::move(app), bearer_token(headers));
}

}  // namespace vellix::server
