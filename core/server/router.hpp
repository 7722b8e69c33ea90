#pragma once
// The learner server's router: the fifteen API routes, the question
// pictures under /assets, the learner web application as the fallback, and
// the cross-origin layer's preflight answer.
//
//   OPTIONS, any path           200, empty body (the preflight answer)
//   /assets and /assets/{name}  GET, HEAD: the picture, or 404 with an empty body
//   a path of the API table     its handler; another method: 405 with Allow
//   any other path              the learner web application (any method)
//
// A GET route also answers HEAD (the connection leaves the body out). Path
// parameters (":id", ":qid") hold one segment, percent-decoded; a bad escape
// or text that is not UTF-8 is refused with 400. The query never takes
// part in matching. Routes with a JSON body read it before their handler
// runs (and so before any sign-in check): 415 unless the Content-Type is
// application/json or application/...+json, 400 for text that is not JSON,
// 422 for JSON of the wrong shape, each with the reader's text as
// "text/plain; charset=utf-8".
//
// Every API route but /api/health passes App's door from before its body
// is read to its answer; while the door is closed it answers 503
// NOT_A_CENTRE at once.
//
// Replacing a handler: set the member of Handlers (default_handlers() in
// learner_routes.cpp holds one line per route).
//
// Thread-safety: a RouteEnv is shared read-only by every connection.

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "records/account.hpp"
#include "records/exam_config.hpp"
#include "records/json_form.hpp"
#include "runtime/runtime.hpp"
#include "server/http_message.hpp"
#include "server/learner_assets.hpp"
#include "server/replies.hpp"

namespace vellix {
class App;
}

namespace vellix::server {

// What a route handler receives: the shared App and the request (peer
// address, headers, decoded path parameters). A handler owns both.
struct Call {
  std::shared_ptr<App> app;
  Request request;
};

// A route handler: a coroutine that answers one request. It should answer
// its own failures (replies.hpp); an exception that escapes it is answered
// with internal_error_reply.
using Handler = std::function<awaitable<Response>(Call)>;
// A handler of a route with a JSON body, read into `Body` before it runs.
template <class Body>
using BodyHandler = std::function<awaitable<Response>(Call, Body)>;

// One handler per API route.
struct Handlers {
  Handler api_health;                                // GET  /api/health
  BodyHandler<records::SignInReq> api_sign_in;       // POST /api/sign-in
  Handler api_sign_out;                              // POST /api/sign-out
  Handler api_me;                                    // GET  /api/me
  Handler api_catalogue;                             // GET  /api/catalogue
  Handler api_current_session;                       // GET  /api/session
  BodyHandler<records::StartReq> api_start_session;  // POST /api/sessions
  Handler api_get_session;                           // GET  /api/sessions/:id
  Handler api_get_question;                          // GET  /api/sessions/:id/q/:qid
  BodyHandler<records::AnswerReq> api_answer;        // POST /api/sessions/:id/answer
  BodyHandler<records::GotoReq> api_goto;            // POST /api/sessions/:id/goto
  Handler api_submit;                                // POST /api/sessions/:id/submit
  Handler api_results;                               // GET  /api/results
  Handler api_result_detail;                         // GET  /api/results/:id
  Handler api_heartbeat;                             // POST /api/heartbeat
};

// The handlers of this build (learner_routes.cpp).
Handlers default_handlers();

// Everything the router needs; shared by every request of one server.
struct RouteEnv {
  std::shared_ptr<App> app;
  Handlers handlers;
  AssetTable assets;
  // Blocking work (opening a picture, reading its chunks) runs here.
  asio::thread_pool::executor_type blocking;
};

// Answers one request. Never throws.
awaitable<Response> route_request(std::shared_ptr<const RouteEnv> env, Request req);

// The preflight answer of the cross-origin layer.
Response preflight_reply();

// One path segment with its %XX escapes decoded; none for a bad escape or
// a result that is not UTF-8.
std::optional<std::string> percent_decode_segment(std::string_view segment);

// Whether a Content-Type value declares JSON: type "application" and
// subtype "json" or one ending in "+json" (letter case ignored; parameters
// such as charset allowed).
bool is_json_content_type(std::string_view value);

// The body of `req` read as `Body`, or the refusal to send instead.
template <class Body>
std::variant<Body, Response> read_json_body(const Request& req);

// 422 for a reading error about the shape of the JSON (a missing, repeated
// or wrongly typed member, a bad value or length, an unknown variant), 400
// for text that is not JSON.
unsigned body_refusal_status(std::string_view reader_message);

Response unsupported_body_type_reply();

template <class Body>
std::variant<Body, Response> read_json_body(const Request& req) {
  auto type = req.headers.first("content-type");
  if (!type || !is_json_content_type(*type)) return unsupported_body_type_reply();
  try {
    return json_form::read_body<Body>(req.body);
  } catch (const json_form::ReadError& e) {
    return text_reply(body_refusal_status(e.message()), e.what());
  }
}

}  // namespace vellix::server
