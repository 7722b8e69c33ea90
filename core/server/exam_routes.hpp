#pragma once
// The learner routes of a running exam: what can be sat here, starting an
// exam, the seat's running exam, one exam and one of its questions, answers,
// moves, submission and the heartbeat. Each handler only authenticates,
// checks ownership and calls the exam engine (exam/), which serialises the
// changes of one session itself.
//
// A learner's exams are the sessions of the learner's seat that carry the
// learner's username: a seat that has changed hands shows its new owner
// nothing of the old one's, running or finished.
//
// Every route answers the refusals of learner_from_request first, before
// anything else is read. Session views and question views are written in
// their records' member order; the catalogue, the answer, goto and
// heartbeat replies are generic objects (members in ascending byte order).
//
// Thread-safety: plain functions; each call owns what it keeps.

#include <memory>
#include <optional>
#include <string>

#include "records/exam_config.hpp"
#include "runtime/runtime.hpp"
#include "server/http_message.hpp"
#include "server/router.hpp"

namespace vellix {
class App;
}

namespace vellix::server {

// The ownership check of every route that names a session by its id: none
// when the session is the learner's; else the reply to send: the refusals
// of learner_from_request, 500 ERROR when the session cannot be read, 404
// NOT_FOUND "Exam not found." when there is none, 403 NOT_YOURS "That exam
// is not yours." when it has no seat, another seat or another username (a
// former owner's exam on the same seat). The caller reads the session again
// for its own work.
awaitable<std::optional<Response>> own_session(std::shared_ptr<App> app, const Headers& headers,
                                               std::string session_id);

// GET /api/catalogue: {aiExamYear, subjects, years} of the downloaded packs;
// 500 when the packs cannot be read.
awaitable<Response> api_catalogue(Call call);

// GET /api/session: the learner's running exam on the seat (its timer
// started again when none runs), or null; 500 on a failure.
awaitable<Response> api_current_session(Call call);

// POST /api/sessions: starts an exam for the learner's seat (closing the
// learner's own one still running there, once the start is sure to go
// ahead). Every failure of the start, internal ones too,
// is 400 BAD_REQUEST with its outermost text. A seat that has started
// App::limits.starts_per_seat exams within the limit's window is answered
// 429 TOO_MANY_STARTS before anything changes; a failed start does not
// count.
awaitable<Response> api_start_session(Call call, records::StartReq body);

// GET /api/sessions/:id: the session's view, its timer started again when
// it is in progress and none runs; 404 when it is gone by the second read,
// 500 on a failure.
awaitable<Response> api_get_session(Call call);

// GET /api/sessions/:id/q/:qid: one question without its answer, its picture
// as a path of this server when the picture is here. Failures after the
// ownership check are 400 BAD_REQUEST.
awaitable<Response> api_get_question(Call call);

// POST /api/sessions/:id/answer: records the answer; {ok, remainingSec,
// timeUp}. Failures after the ownership check are 400 BAD_REQUEST.
awaitable<Response> api_answer(Call call, records::AnswerReq body);

// POST /api/sessions/:id/goto: moves to a question; {ok: true}. Failures
// after the ownership check are 400 BAD_REQUEST.
awaitable<Response> api_goto(Call call, records::GotoReq body);

// POST /api/sessions/:id/submit: submits the session (a finished one is
// answered unchanged), starts one automatic check-in without waiting for it
// and answers the view; 500 when the submission fails.
awaitable<Response> api_submit(Call call);

// POST /api/heartbeat: keeps the sign-in alive; {ok, remainingSec,
// serverTime, sessionId} of the learner's running exam on the seat (nulls
// without one).
// Starts no timer and writes nothing; 500 when the running exam cannot be
// read.
awaitable<Response> api_heartbeat(Call call);

}  // namespace vellix::server
