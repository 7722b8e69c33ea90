#include "server/auth.hpp"

#include "base/text.hpp"
#include "db/seats.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "server/replies.hpp"

namespace vellix::server {
namespace {

constexpr char kNotACentre[] = "This computer is not running a CBT centre.";
constexpr char kSignInAgain[] = "Sign in again.";
constexpr char kSignInEnded[] = "Your sign-in has ended. Sign in again.";
constexpr std::string_view kBearer = "Bearer ";

Response signed_out(std::string_view message) { return error_reply_str(401, "SIGNED_OUT", message); }

awaitable<LearnerAuth> learner_for_token(std::shared_ptr<App> app, std::optional<std::string> token) {
  std::optional<Response> refusal = co_await require_centre(app);
  if (refusal) co_return std::move(*refusal);
  if (!token) co_return signed_out(kSignInAgain);

  // Refreshed before the seat is read, so a request refused below still
  // keeps the sign-in alive.
  std::optional<LearnerSession> learner = app->touch_learner(*token);
  if (!learner) co_return signed_out(kSignInEnded);

  std::optional<db::Seat> row;
  db::PracticeCounts counts;
  try {
    row = co_await db::seat_by_id(app->db, learner->seatId);
    if (!row) co_return signed_out(kSignInEnded);
    counts = co_await db::seat_practice_counts(app->db);
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }

  std::optional<records::PracticeCounts> mine;
  if (auto it = counts.find(row->id); it != counts.end()) {
    mine = records::PracticeCounts{it->second.count, it->second.lastStartedAt};
  }
  co_return LearnerContext{std::move(*learner), records::seat_view(*row, mine)};
}

}  // namespace

awaitable<std::optional<Response>> require_centre(std::shared_ptr<App> app) {
  try {
    std::optional<std::string> mode = co_await db::get_setting(app->db, db::setting::kMode);
    if (!mode || *mode != "centre") co_return error_reply_str(503, "NOT_A_CENTRE", kNotACentre);
    std::optional<std::string> setup = co_await db::get_setting(app->db, db::setting::kSetupDone);
    if (!setup || *setup != db::setting::kFlagOn) co_return error_reply_str(503, "NOT_A_CENTRE", kNotACentre);
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  co_return std::nullopt;
}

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
