/*
 * Route handlers for a signed-in learner outside an exam. Each one first authenticates from the
 * request headers and returns any refusal unchanged. It then reads past results or one session and
 * serialises them to JSON. A read that throws becomes internal_error_reply.
 */
#include "server/profile_routes.hpp"

#include "db/sessions.hpp"
#include "exam/open_pack.hpp"
#include "exam/results.hpp"
#include "exam/session.hpp"
#include "records/json_form.hpp"
#include "records/remote_exam.hpp"
#include "records/session_view.hpp"
#include "server/auth.hpp"
#include "server/exam_routes.hpp"
#include "server/replies.hpp"
#include "server/sign_in.hpp"
#include "state/app.hpp"

namespace vellix::server {
namespace {

// Row caps: kRecentResults for /api/me's recent list, kAllResults for /api/results.
constexpr std::int64_t kRecentResults = 10;
constexpr std::int64_t kAllResults = 200;

}  // namespace

awaitable<Response> api_me(Call call) {
  std::shared_ptr<App> app = std::move(call.app);
  LearnerAuth who = co_await learner_from_request(app, call.request.headers);
  // LearnerAuth holds either the refusal Response or the LearnerContext; only the latter reaches
  // the code below.
  if (Response* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  LearnerContext& learner = std::get<LearnerContext>(who);

  std::vector<records::PastResult> recent;
  try {
    // The seat id and the learner's tenure together choose which of the seat's finished sessions
    // are read.
    recent = co_await exam::load_past_results(app, exam::kLearnSurface, learner.learner.seatId,
                                              kRecentResults, learner.learner.tenure());
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  // Outside the try block: a failure to read the centre gives no 500 here.
  std::string centre = co_await centre_name(app);

  // Built as a generic Value rather than a record's own text form, unlike the other two routes.
  json_form::Value reply = json_form::Value::object();
  reply["centreName"] = std::move(centre);
  reply["recent"] = json_form::to_value(recent);
  reply["seat"] = json_form::to_value(learner.seat);
  co_return json_reply(reply);
}

awaitable<Response> api_results(Call call) {
  std::shared_ptr<App> app = std::move(call.app);
  LearnerAuth who = co_await learner_from_request(app, call.request.headers);
  if (Response* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  LearnerSession& learner = std::get<LearnerContext>(who).learner;

  std::vector<records::PastResult> rows;
  try {
    rows = co_await exam::load_past_results(app, exam::kLearnSurface, learner.seatId, kAllResults,
                                            learner.tenure());
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  // past_results_text writes the rows directly and keeps each record's member order.
  co_return json_text_reply(records::past_results_text(rows));
}

awaitable<Response> api_result_detail(Call call) {
  std::shared_ptr<App> app = std::move(call.app);
  const std::string* param = call.request.param("id");
  // A missing id becomes an empty string; own_session decides what that request is answered.
  std::string id = param ? *param : std::string();
  // A value here means the session is not the learner's or cannot be checked, and it is returned
  // unchanged.
  std::optional<Response> refusal = co_await own_session(app, call.request.headers, id);
  if (refusal) co_return std::move(*refusal);

  try {
    // Only this computer's sessions: an exam written elsewhere never gets
    // past the ownership check, so no cloud call is made here.
    std::optional<db::Session> row = co_await db::get_session(app->db, std::move(id));
    // The session can be deleted between the ownership check and this read.
    if (!row) co_return error_reply_str(500, "ERROR", "Exam not found.");
    records::SessionView view = co_await exam::session_status(app, std::move(*row));
    if (view.result) {
      // Rewrites each correction's picture reference into this server's asset path.
      for (auto& c : view.result->corrections) c.imageUrl = exam::question_asset_path(*app, c.imageUrl);
    }
    co_return json_text_reply(records::session_view_text(view));
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
}

}  // namespace vellix::server
