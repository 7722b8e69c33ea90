/*
 * Serves the learner's exam routes. Each handler moves the App out of the Call and authenticates
 * through learner_from_request, returning that function's refusal unchanged. It then calls the
 * exam engine or the database and turns the outcome into a JSON reply. Routes that name a session
 * by its path id first await own_session, which reads the row to check seat and tenure and yields
 * a reply only on refusal; the handler then reads or changes the session again itself. Starting an
 * exam takes a place in App::exam_starts before anything else and keeps it only when the start
 * succeeds, and a successful submission also spawns an automatic check-in.
 */
#include "server/exam_routes.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/time.hpp"
#include "db/packs.hpp"
#include "db/sessions.hpp"
#include "exam/catalogue.hpp"
#include "exam/questions.hpp"
#include "exam/session.hpp"
#include "exam/start.hpp"
#include "exam/submit.hpp"
#include "records/exam_view.hpp"
#include "records/json_form.hpp"
#include "records/session_view.hpp"
#include "server/auth.hpp"
#include "server/replies.hpp"
#include "state/app.hpp"

namespace vellix::server {
namespace {

// Shared by the ownership check and api_get_session, so a session missing at either read is
// answered with the same text.
constexpr char kExamNotFound[] = "Exam not found.";
constexpr char kTooManyStarts[] = "Too many exams started. Wait a minute, then try again.";

// The path parameter `id` (the router always sets it for these routes).
std::string session_id_of(const Call& call) {
  // A missing parameter yields the empty string rather than a null, so callers need no check of
  // their own.
  const std::string* id = call.request.param("id");
  return id ? *id : std::string();
}

awaitable<std::optional<Response>> own_session_after(std::shared_ptr<App> app, awaitable<LearnerAuth> auth,
                                                     std::string session_id) {
  // Awaited first so that an authentication refusal is answered before the session is read.
  LearnerAuth who = co_await std::move(auth);
  if (Response* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  // Only reached for a LearnerContext, since the variant's other alternative returned above; the
  // reference points into `who`, which lives to the end of the coroutine.
  const LearnerSession& learner = std::get<LearnerContext>(who).learner;

  std::optional<db::Session> row;
  try {
    // A database failure becomes a 500 reply rather than escaping, so the caller only ever gets a
    // reply or nothing.
    row = co_await db::get_session(app->db, std::move(session_id));
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  if (!row) co_return error_reply_str(404, "NOT_FOUND", kExamNotFound);
  // Sat on this seat by this learner: an exam of the seat's former owner is
  // as much not the learner's as another seat's.
  if (!row->seatId || *row->seatId != learner.seatId || !db::of_tenure(*row, learner.tenure())) {
    co_return error_reply_str(403, "NOT_YOURS", "That exam is not yours.");
  }
  // No reply means ownership holds; the row read here is dropped and the caller fetches its own.
  co_return std::nullopt;
}

// The key of App::exam_starts: the seat and its owner era.
std::string start_quota_key(const LearnerSession& learner) {
  // The 0x1f separator keeps seat and era apart: seat "a1" with era 2 and seat "a" with era 12
  // would both read "a12" without it, but differ with it. A new owner era gives the same seat a
  // different key and so a fresh count.
  return learner.seatId + '\x1f' + std::to_string(learner.ownerEra);
}

// Maps the engine's refusal reason to a reply: signed_out ends the sign-in tied to `token`,
// not_a_centre has its own reply, and every other reason is answered as a seat that is changing
// hands.
Response learner_gone_reply(const App& app, const std::string& token, exam::StartRefused::Why why) {
  if (why == exam::StartRefused::Why::signed_out) return sign_in_ended_reply(app, token);
  if (why == exam::StartRefused::Why::not_a_centre) return not_a_centre_reply();
  return seat_changing_reply();
}

Response session_reply(const records::SessionView& view) {
  return json_text_reply(records::session_view_text(view));
}

}  // namespace

awaitable<std::optional<Response>> own_session(std::shared_ptr<App> app, const Headers& headers,
                                               std::string session_id) {
  // Not a coroutine itself: the token is taken from `headers` here.
  awaitable<LearnerAuth> auth = learner_from_request(app, headers);
  // own_session_after awaits `auth` before reading the session, so authentication always comes
  // before ownership.
  return own_session_after(std::move(app), std::move(auth), std::move(session_id));
}

awaitable<Response> api_catalogue(Call call) {
  std::shared_ptr<App> app = std::move(call.app);
  LearnerAuth who = co_await learner_from_request(app, call.request.headers);
  if (Response* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);

  std::vector<db::Pack> packs;
  try {
    // The catalogue is built from every pack row on each call; nothing is cached here.
    packs = co_await db::all_packs(app->db);
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  co_return json_reply(json_form::to_value(exam::exam_catalogue_of(packs)));
}

awaitable<Response> api_current_session(Call call) {
  std::shared_ptr<App> app = std::move(call.app);
  LearnerAuth who = co_await learner_from_request(app, call.request.headers);
  if (Response* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  LearnerSession& learner = std::get<LearnerContext>(who).learner;

  std::optional<records::SessionView> view;
  try {
    // The lookup is keyed by surface, seat and the learner's tenure, not by username.
    view = co_await exam::current_session(app, exam::kLearnSurface, learner.seatId, learner.tenure());
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
  // No running exam is answered with the JSON literal null rather than an error.
  if (!view) co_return json_text_reply("null");
  co_return session_reply(*view);
}

awaitable<Response> api_start_session(Call call, records::StartReq body) {
  std::shared_ptr<App> app = std::move(call.app);
  LearnerAuth who = co_await learner_from_request(app, call.request.headers);
  if (Response* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  LearnerSession& learner = std::get<LearnerContext>(who).learner;

  // Before the running exam is closed: a seat past its starts of late
  // changes nothing. A start that fails gives its place back. The starts
  // counted are those of the seat's owner now: a former owner's do not
  // weigh on the next.
  std::optional<RecentEvents::Place> place =
      app->exam_starts.take(start_quota_key(learner), app->monotonic().now());
  // An empty optional means the window is full for this seat and era; nothing has been read or
  // closed yet, so refusing here changes nothing.
  if (!place) co_return error_reply_str(429, "TOO_MANY_STARTS", kTooManyStarts);

  // Copied, not moved: the owner below takes the learner's fields by move, and the token is still
  // needed afterwards for learner_gone_reply.
  const std::string token = std::get<LearnerContext>(who).token;
  exam::SessionOwner owner{.username = std::move(learner.username),
                           .displayName = std::move(learner.fullName),
                           .seatId = std::move(learner.seatId),
                           .machine = std::move(learner.machine),
                           .token = token,
                           .ownerEra = learner.ownerEra};

  // At most one of these is set; the reply is chosen after the try so that a refusal is answered
  // before a general failure is considered.
  std::exception_ptr failure;
  std::optional<exam::StartRefused::Why> refused;
  records::SessionView view;
  try {
    view = co_await exam::start_session(app, exam::learner_exam_config(body), std::move(owner));
  } catch (const exam::StartRefused& e) {
    refused = e.why();
  } catch (...) {
    failure = std::current_exception();
  }
  // Refused for who is asking: nothing was stored, and the start counts not.
  if (refused) co_return learner_gone_reply(*app, token, *refused);
  // Any other exception, internal ones too, becomes 400 through bad_request_reply.
  if (failure) co_return bad_request_reply(failure);
  // Only a start that succeeded keeps its place in the quota; both early returns above leave it
  // unkept.
  place->keep();
  co_return session_reply(view);
}

awaitable<Response> api_get_session(Call call) {
  std::shared_ptr<App> app = std::move(call.app);
  std::string id = session_id_of(call);
  std::optional<Response> refusal = co_await own_session(app, call.request.headers, id);
  if (refusal) co_return std::move(*refusal);

  try {
    // Read again although own_session just read it: the ownership check keeps none of its row, and
    // the session may be gone by now.
    std::optional<db::Session> row = co_await db::get_session(app->db, id);
    if (!row) co_return error_reply_str(404, "NOT_FOUND", kExamNotFound);
    // Viewing a running exam times it again after a restart; a timer that
    // runs is left as it is.
    if (row->status == exam::kInProgress) app->timer_start(row->id, row->timeUsedSec);
    records::SessionView view = co_await exam::session_status(app, std::move(*row));
    co_return session_reply(view);
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }
}

awaitable<Response> api_get_question(Call call) {
  std::shared_ptr<App> app = std::move(call.app);
  std::string id = session_id_of(call);
  const std::string* qid = call.request.param("qid");
  std::string question_id = qid ? *qid : std::string();
  std::optional<Response> refusal = co_await own_session(app, call.request.headers, id);
  if (refusal) co_return std::move(*refusal);

  try {
    records::QuestionView view = co_await exam::session_question(app, std::move(id), std::move(question_id));
    // The stored picture reference is replaced with what question_asset_path gives for it before
    // the view is written.
    view.imageUrl = exam::question_asset_path(*app, view.imageUrl);
    co_return json_text_reply(json_form::to_text(view));
  } catch (const std::exception& e) {
    // Every failure here, a database one included, is answered 400, unlike api_get_session's 500.
    co_return bad_request_reply(e);
  }
}

awaitable<Response> api_answer(Call call, records::AnswerReq body) {
  std::shared_ptr<App> app = std::move(call.app);
  std::string id = session_id_of(call);
  std::optional<Response> refusal = co_await own_session(app, call.request.headers, id);
  if (refusal) co_return std::move(*refusal);

  exam::AnswerOutcome outcome;
  try {
    // The engine reports the remaining seconds and whether time ran out, and the reply echoes
    // both.
    outcome = co_await exam::record_answer(app, std::move(id), std::move(body.questionId), body.option,
                                           std::move(body.typed), body.current);
  } catch (const std::exception& e) {
    co_return bad_request_reply(e);
  }
  // A generic object, so its members come out in ascending byte order rather than this insertion
  // order.
  json_form::Value reply = json_form::Value::object();
  reply["ok"] = true;
  reply["remainingSec"] = outcome.remainingSec;
  reply["timeUp"] = outcome.timeUp;
  co_return json_reply(reply);
}

awaitable<Response> api_goto(Call call, records::GotoReq body) {
  std::shared_ptr<App> app = std::move(call.app);
  std::string id = session_id_of(call);
  std::optional<Response> refusal = co_await own_session(app, call.request.headers, id);
  if (refusal) co_return std::move(*refusal);

  try {
    co_await exam::go_to_question(app, std::move(id), body.index);
  } catch (const std::exception& e) {
    co_return bad_request_reply(e);
  }
  json_form::Value reply = json_form::Value::object();
  reply["ok"] = true;
  co_return json_reply(reply);
}

awaitable<Response> api_submit(Call call) {
  std::shared_ptr<App> app = std::move(call.app);
  std::string id = session_id_of(call);
  std::optional<Response> refusal = co_await own_session(app, call.request.headers, id);
  if (refusal) co_return std::move(*refusal);

  records::SessionView view;
  try {
    view = co_await exam::submit_session(app, std::move(id), false);
  } catch (const std::exception& e) {
    // A failed submission is 500, and no check-in is started for it.
    co_return internal_error_reply(e);
  }
  // The new result is unsent: a check-in, when one is due, takes it along.
  auto executor = co_await boost::asio::this_coro::executor;
  spawn_auto_check_in(app, executor);
  co_return session_reply(view);
}

awaitable<Response> api_heartbeat(Call call) {
  std::shared_ptr<App> app = std::move(call.app);
  LearnerAuth who = co_await learner_from_request(app, call.request.headers);
  if (Response* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  LearnerSession& learner = std::get<LearnerContext>(who).learner;

  std::optional<db::Session> running;
  try {
    running = co_await db::active_session(app->db, exam::kLearnSurface, learner.seatId, learner.tenure());
  } catch (const std::exception& e) {
    co_return internal_error_reply(e);
  }

  json_form::Value reply = json_form::Value::object();
  reply["ok"] = true;
  // Both members are present as null when no exam runs, so the reply has the same members either
  // way.
  reply["remainingSec"] = nullptr;
  reply["sessionId"] = nullptr;
  if (running) {
    // Only read: a missing timer (after a restart) stays missing.
    reply["remainingSec"] = exam::remaining_seconds(*app, *running);
    reply["sessionId"] = running->id;
  }
  // serverTime comes from the app's wall clock, while the start quota uses its monotonic clock.
  reply["serverTime"] = format_rfc3339(app->clock().now());
  co_return json_reply(reply);
}

}  // namespace vellix::server
