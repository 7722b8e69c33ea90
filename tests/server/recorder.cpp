/*
 * Builds a Handlers table in which every learner route answers 200 with plain text naming the
 * route, followed by each path parameter as name=value, and adds one to the shared runs counter on
 * every call. Routing tests compare that text, and the counter before and after a request, to
 * learn which handler a request reached and that a refused request reached none. Routes that read
 * a body still decode it, but the body is then dropped.
 */
#include "server/server_fixture.hpp"

namespace vellix::server::testing {

namespace {

// The lambda holds its own copy of the shared_ptr, so the counter outlives this table and every
// handler bumps the same count.
Handler plain(std::shared_ptr<std::atomic<int>> runs, std::string name) {
  return [runs, name](Call call) -> awaitable<Response> {
    ++*runs;
    std::string text = name;
    // Parameters are appended in the order the request lists them: id=s1 and then qid=q9 give
    // "api_get_question id=s1 qid=q9".
    for (const PathParam& p : call.request.params) text += " " + std::string(p.name) + "=" + p.value;
    co_return text_reply(200, text);
  };
}

// Gives the same text as plain, for routes whose handler also takes a decoded Body; the body is
// ignored, so only the route and its parameters show in the answer.
template <class Body>
BodyHandler<Body> with_body(std::shared_ptr<std::atomic<int>> runs, std::string name) {
  return [runs, name](Call call, Body) -> awaitable<Response> {
    ++*runs;
    std::string text = name;
    for (const PathParam& p : call.request.params) text += " " + std::string(p.name) + "=" + p.value;
    co_return text_reply(200, text);
  };
}

}  // namespace

Handlers Recorder::handlers() {
  Handlers h;
  h.api_health = plain(runs, "api_health");
  h.api_sign_in = with_body<records::SignInReq>(runs, "api_sign_in");
  h.api_sign_out = plain(runs, "api_sign_out");
  h.api_me = plain(runs, "api_me");
  h.api_catalogue = plain(runs, "api_catalogue");
  h.api_current_session = plain(runs, "api_current_session");
  h.api_start_session = with_body<records::StartReq>(runs, "api_start_session");
  h.api_get_session = plain(runs, "api_get_session");
  h.api_get_question = plain(runs, "api_get_question");
  h.api_answer = with_body<records::AnswerReq>(runs, "api_answer");
  h.api_goto = with_body<records::GotoReq>(runs, "api_goto");
  h.api_submit = plain(runs, "api_submit");
  h.api_results = plain(runs, "api_results");
  h.api_result_detail = plain(runs, "api_result_detail");
  h.api_heartbeat = plain(runs, "api_heartbeat");
  return h;
}

}  // namespace vellix::server::testing
