// Routing over real HTTP: which handler a method and path reach, 405 and
// HEAD, path parameters, the fallback, the preflight and the cross-origin
// headers on every answer.

#include <gtest/gtest.h>

#include "server/learner_replies.hpp"
#include "server/server_fixture.hpp"

namespace vellix::server::testing {
namespace {

// The page the fallback serves: any path that no route matches gets exactly these bytes as
// text/html.
constexpr std::string_view kPage = "<!doctype html><title>learner</title>";
const AssetEntry kAssets[] = {{"learner.html", kPage}};

// One route of the learner API, with the text the Recorder answers for it.
struct RouteCase {
  std::string_view method;
  std::string_view target;
  std::string_view body;  // JSON body of the routes that read one
  // The Recorder's text: the handler's name, then its path parameters.
  std::string_view answer;
};

// Lists each route once, with a body its handler can decode. The parameter values s1, q9 and r1
// show up in the expected text, which proves that each value reached the handler.
const RouteCase kRoutes[] = {
    {"GET", "/api/health", "", "api_health"},
    {"POST", "/api/sign-in", R"({"username":"ada","pin":"1234"})", "api_sign_in"},
    {"POST", "/api/sign-out", "", "api_sign_out"},
    {"GET", "/api/me", "", "api_me"},
    {"GET", "/api/catalogue", "", "api_catalogue"},
    {"GET", "/api/session", "", "api_current_session"},
    {"POST", "/api/sessions", R"({"exam":"jamb","subjects":["English"]})", "api_start_session"},
    {"GET", "/api/sessions/s1", "", "api_get_session id=s1"},
    {"GET", "/api/sessions/s1/q/q9", "", "api_get_question id=s1 qid=q9"},
    {"POST", "/api/sessions/s1/answer", R"({"questionId":"q1"})", "api_answer id=s1"},
    {"POST", "/api/sessions/s1/goto", R"({"index":1})", "api_goto id=s1"},
    {"POST", "/api/sessions/s1/submit", "", "api_submit id=s1"},
    {"GET", "/api/results", "", "api_results"},
    {"GET", "/api/results/r1", "", "api_result_detail id=r1"},
    {"POST", "/api/heartbeat", "", "api_heartbeat"},
};

// Every test starts a server with the Recorder's handlers and the one-page asset table.
class RoutesTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.handlers = recorder.handlers();
    o.assets = AssetTable(kAssets);
    start(std::move(o));
  }
  // Counts the handler runs across the whole test.
  Recorder recorder;
};

// For each route, its own method reaches its handler and nothing else. Every other method gets 405
// and runs no handler. HEAD is skipped for GET routes because HEAD is answered like GET there.
TEST_F(RoutesTest, EachMethodAndPathOfTheTableReachesItsHandlerAndNoOther) {
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    int before = *recorder.runs;
    auto r = fetch(request(c.method, c.target, c.body, kJson));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, c.answer);
    EXPECT_EQ(*recorder.runs, before + 1);

    const bool is_get = c.method == "GET";
    for (std::string_view other : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD"}) {
      if (other == c.method || (is_get && other == "HEAD")) continue;
      SCOPED_TRACE(other);
      // A reply to HEAD has no body, so read_reply is told not to wait for one.
      auto refused = fetch(request(other, c.target, c.body, kJson), other == "HEAD");
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, 405u);
      // GET routes allow HEAD as well: POST /api/me gets "GET, HEAD", while GET /api/sign-in gets
      // "POST".
      EXPECT_EQ(refused->header("Allow"), is_get ? "GET, HEAD" : "POST");
      EXPECT_EQ(refused->body, "");
      EXPECT_EQ(*recorder.runs, before + 1) << "a refused method ran a handler";
    }
  }
}

// Covers routed API paths, the root page and a fallback path alike.
TEST_F(RoutesTest, HeadAnswersWithTheHeadersOfGetAndNoBody) {
  for (std::string_view target : {"/api/health", "/api/sessions/s1", "/", "/exam/1"}) {
    SCOPED_TRACE(target);
    RawClient c(port);
    ASSERT_TRUE(c.send(request("HEAD", target, "")));
    auto head = c.read_reply(true);
    // The next answer on the same connection starts right after the head:
    // nothing of a body was sent.
    ASSERT_TRUE(c.send(get(target)));
    auto full = c.read_reply();
    ASSERT_TRUE(head && full);
    EXPECT_EQ(head->status, 200u);
    // The heads must match byte for byte, Content-Length included, so HEAD reports the length of
    // the GET body.
    EXPECT_EQ(head->head, full->head);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(full->body.size()));
    EXPECT_FALSE(full->body.empty());
  }
}

// A parameter is one percent-decoded segment: %2F decodes to a slash inside the id instead of
// splitting it, + stays a plus, and the query is removed before matching. A bad escape, a lone %,
// or bytes that are not valid UTF-8 (%ff, the overlong %C0%80, the surrogate %ED%A0%80) give 400.
// A path that fits no route exactly (a trailing slash, an empty segment, /API in capitals, a
// missing qid) falls through to the page.
TEST_F(RoutesTest, PathParametersAreOneDecodedSegmentAndTheQueryNeverMatches) {
  struct Case {
    std::string_view target;
    unsigned status;
    std::string_view body;  // "page" for the learner application
  };
  const Case cases[] = {
      {"/api/sessions/abc%20def", 200, "api_get_session id=abc def"},
      {"/api/sessions/a%2Fb", 200, "api_get_session id=a/b"},
      {"/api/sessions/%E2%82%AC/q/%41", 200, "api_get_question id=\u20ac qid=A"},
      {"/api/sessions/a+b", 200, "api_get_session id=a+b"},
      {"/api/sessions/s1?id=x&q=%zz", 200, "api_get_session id=s1"},
      {"/api/health?x=1", 200, "api_health"},
      {"/api/sessions/%zz", 400, ""},
      {"/api/sessions/%4", 400, ""},
      {"/api/sessions/%", 400, ""},
      {"/api/sessions/%ff", 400, ""},
      {"/api/sessions/%C0%80", 400, ""},
      {"/api/sessions/ok/q/%ED%A0%80", 400, ""},
      {"/api/health/", 200, "page"},
      {"/api/sessions//q/x", 200, "page"},
      {"/api/sessions/s1/q", 200, "page"},
      {"/API/health", 200, "page"},
      {"/api/nope", 200, "page"},
      {"/api", 200, "page"},
      {"/exam/1", 200, "page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    int before = *recorder.runs;
    auto r = fetch(get(c.target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // "page" marks the cases that must get the learner application rather than a handler's text.
    if (c.body == "page") {
      EXPECT_EQ(r->body, kPage);
      EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    } else if (c.status == 400) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      // A bad segment must be refused before any handler runs.
      EXPECT_EQ(*recorder.runs, before);
    } else {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

// OPTIONS on any path, even *, gets a 200 preflight with wildcard allow headers and no expose,
// credentials or max-age header. No handler runs for it.
TEST_F(RoutesTest, OptionsIsAnsweredByTheCrossOriginLayerOnAnyPath) {
  for (std::string_view target : {"/api/sign-in", "/api/health", "/api/nope", "/assets/x.png", "/", "*"}) {
    SCOPED_TRACE(target);
    auto r = fetch(request("OPTIONS", target, "",
                           "Origin: http://192.168.1.20:5173\r\nAccess-Control-Request-Method: POST\r\n"
                           "Access-Control-Request-Headers: authorization, content-type\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, "");
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->header("Access-Control-Allow-Methods"), "*");
    EXPECT_EQ(r->header("Access-Control-Allow-Headers"), "*");
    EXPECT_EQ(r->header("Vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(r->header("Access-Control-Expose-Headers"));
    EXPECT_FALSE(r->header("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(r->header("Access-Control-Max-Age"));
  }
  // Not one preflight reached a handler.
  EXPECT_EQ(*recorder.runs, 0);
}

// Every answer, whether a handler's, the page's or an error sent without a handler, carries the
// cross-origin headers exactly once, and none of these answers carries Allow-Methods.
TEST_F(RoutesTest, EveryAnswerCarriesTheCrossOriginHeaders) {
  struct Case {
    std::string raw;
    unsigned status;
  };
  // 415 comes from a body with no JSON Content-Type, 400 from JSON that does not parse, and 422
  // from JSON of the wrong shape (index as a string). 413 comes from a declared length far over
  // the limit, 431 from a 17 KiB header line (17 * 1024), and the last 400 from a Content-Length
  // that is not a number.
  const Case cases[] = {
      {get("/"), 200},
      {get("/api/health"), 200},
      {get("/assets/none.png"), 404},
      {get("/api/sign-in"), 405},
      {get("/api/sessions/%zz"), 400},
      {request("POST", "/api/goto", "{}"), 200},  // no route: the page
      {request("POST", "/api/sessions/s/goto", R"({"index":1})"), 415},
      {request("POST", "/api/sessions/s/goto", "{", kJson), 400},
      {request("POST", "/api/sessions/s/goto", R"({"index":"1"})", kJson), 422},
      {"POST /api/sign-in HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999\r\n\r\n", 413},
      {get("/", "X-Big: " + std::string(17 * 1024, 'x') + "\r\n"), 431},
      {"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = fetch(c.raw);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->count("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r->header("Vary"), "origin, access-control-request-method, access-control-request-headers");
    EXPECT_EQ(r->header("Access-Control-Expose-Headers"), "*");
    EXPECT_FALSE(r->header("Access-Control-Allow-Methods"));
  }
}

// Restarts the server with an api_me that echoes the peer address and the user-agent header, or
// "-" when that header is missing. The header is sent as USER-AGENT, so the lookup must ignore
// case.
TEST_F(RoutesTest, TheHandlerSeesThePeerAddressAndHeaders) {
  ServerTest::stop();
  ServerOptions o;
  o.handlers = recorder.handlers();
  o.handlers->api_me = [](Call call) -> awaitable<Response> {
    auto ua = call.request.headers.first("user-agent");
    co_return text_reply(200, call.request.peer.address().to_string() + " " + std::string(ua.value_or("-")));
  };
  start(std::move(o));
  auto r = fetch(get("/api/me", "USER-AGENT: Mozilla/5.0 (Linux; Android 14)\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "127.0.0.1 Mozilla/5.0 (Linux; Android 14)");
}

class DefaultHandlersTest : public ServerTest {
 protected:
  void SetUp() override { start(); }
};

// With the default handlers on a computer that is not a set-up centre, every route except health,
// sign-in and sign-out answers 503 NOT_A_CENTRE, even though the body and parameters it is sent
// are valid.
TEST_F(DefaultHandlersTest, EveryLearnerRouteIsBuiltAndAsksForACentreFirst) {
  // A computer that is not a set-up centre: every route behind the sign-in
  // check refuses before reading anything else.
  for (const RouteCase& c : kRoutes) {
    if (c.target == "/api/health" || c.target == "/api/sign-in" || c.target == "/api/sign-out") continue;
    SCOPED_TRACE(c.target);
    auto r = fetch(request(c.method, c.target, c.body, kJson));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503u);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->body, R"({"code":"NOT_A_CENTRE","error":"This computer is not running a CBT centre."})");
  }
}

}  // namespace
}  // namespace vellix::server::testing

namespace vellix::server::testing {
namespace {

class ConnectionTest : public RecordingServerTest {};

TEST_F(ConnectionTest, KeepAliveFollowsTheRequest) {
  struct Case {
    std::string raw;
    std::optional<std::string> connection;
    bool stays_open;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: t\r\n\r\n", std::nullopt, true},
      {"GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", false},
      {"GET / HTTP/1.0\r\n\r\n", "close", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    RawClient client(port);
    ASSERT_TRUE(client.send(c.raw));
    auto r = client.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("Connection"), c.connection);
    if (c.stays_open) {
      // No close within 100ms, and then a second answer on the same connection, show that the
      // connection really can be used again.
      EXPECT_FALSE(client.closed_within(100ms));
      ASSERT_TRUE(client.send(c.raw));
      EXPECT_TRUE(client.read_reply());
    } else {
      EXPECT_TRUE(client.closed_within(5s));
    }
  }
}

// Three requests go out in one send, the middle one with a body, and their answers must come back
// in the order sent, each from its own handler.
TEST_F(ConnectionTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient c(port);
  ASSERT_TRUE(c.send(get("/api/me") + request("POST", "/api/sessions/s1/goto", R"({"index":2})", kJson) +
                     get("/api/results/r9")));
  for (std::string_view expected : {"api_me", "api_goto id=s1", "api_result_detail id=r9"}) {
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, expected);
  }
}

// The server answers Expect: 100-continue with an interim 100 before the body is sent. read_reply
// returns that interim answer as a reply of its own, and the real answer follows it on the same
// connection.
TEST_F(ConnectionTest, AClientThatExpects100ContinueGetsItBeforeSendingTheBody) {
  RawClient c(port);
  std::string body = R"({"username":"ada","pin":"1234"})";
  ASSERT_TRUE(c.send(
      "POST /api/sign-in HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n"));
  auto go_on = c.read_reply();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100u);
  ASSERT_TRUE(c.send(body));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "api_sign_in");
}

}  // namespace
}  // namespace vellix::server::testing
