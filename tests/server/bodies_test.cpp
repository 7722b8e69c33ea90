// Request bodies and limits: the JSON body reader's refusals (415, 400,
// 422) before any handler, the body and header caps (413, 431) and the
// time limits on reading a request and on idle connections.

#include <gtest/gtest.h>

#include "server/learner_replies.hpp"
#include "server/server_fixture.hpp"

namespace vellix::server::testing {
namespace {

class BodiesTest : public RecordingServerTest {};

TEST_F(BodiesTest, OnlyAJsonContentTypeIsRead) {
  struct Case {
    std::string_view header;  // the whole header line, or empty for none
    unsigned status;
  };
  const Case cases[] = {
      {"", 415},
      {"Content-Type: text/plain\r\n", 415},
      {"Content-Type: application/x-www-form-urlencoded\r\n", 415},
      {"Content-Type: application/jsonx\r\n", 415},
      {"Content-Type: text/json\r\n", 415},
      {"Content-Type: application/+json\r\n", 415},
      {"Content-Type: json\r\n", 415},
      {"Content-Type: application/json\r\n", 200},
      {"Content-Type: Application/JSON; charset=utf-8\r\n", 200},
      {"content-type:application/json;charset=UTF-8\r\n", 200},
      {"Content-Type: application/vnd.vellix+json\r\n", 200},
      {"Content-Type: application/problem+JSON ; q=1\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    int before = *recorder.runs;
    auto r = fetch(request("POST", "/api/sign-in", R"({"username":"ada","pin":"1234"})", c.header));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 415) {
      EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->body, "Expected request with `Content-Type: application/json`");
      EXPECT_EQ(*recorder.runs, before);
    }
  }
}

TEST_F(BodiesTest, BodiesThatDoNotReadAreRefusedWithTheReadersTextBeforeTheHandler) {
  struct Case {
    std::string_view target;
    std::string_view body;
    unsigned status;
    std::string_view reason;  // the start of the reason
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      // not JSON at all
      {"/api/sign-in", "", 400, "EOF while parsing a value"},
      {"/api/sign-in", "{", 400, "EOF while parsing an object"},
      {"/api/sign-in", R"({"username":"ada","pin":"1"} x)", 400, "trailing characters"},
      {"/api/sign-in", R"({"username":'ada'})", 400, "expected value"},
      {"/api/sessions", deep, 400, "recursion limit exceeded"},
      {"/api/sessions", R"(["jamb",["English"],null,false,1])", 400, "trailing characters"},
      // JSON of the wrong shape
      {"/api/sign-in", R"({"username":"ada"})", 422, "missing field `pin`"},
      {"/api/sign-in", R"({"username":"ada","pin":1234})", 422,
       "pin: invalid type: integer, expected a string"},
      {"/api/sign-in", R"({"username":"a","pin":"1","force":"yes"})", 422, "force: invalid type"},
      {"/api/sign-in", R"({"username":"a","username":"b","pin":"1"})", 422, "duplicate field `username`"},
      {"/api/sign-in", "null", 422, "invalid type: null, expected struct SignInReq"},
      {"/api/sessions", R"({"exam":"jamb","subjects":["English",7]})", 422,
       "subjects[1]: invalid type: integer `7`, expected a string"},
      {"/api/sessions", R"({"exam":"gce","subjects":[]})", 422, "exam: unknown variant `gce`"},
      {"/api/sessions", R"({"exam":"waec","subjects":[],"year":2023})", 422,
       "year: invalid type: integer `2023`"},
      {"/api/sessions/s/answer", R"({"questionId":"q","option":1.0})", 422,
       "option: invalid type: floating point"},
      {"/api/sessions/s/goto", R"({"index":99999999999999999999})", 422, "index: invalid type"},
      {"/api/sessions/s/goto", "[]", 422, "invalid length 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(c.body.substr(0, 60)));
    int before = *recorder.runs;
    auto r = fetch(request("POST", c.target, c.body, kJson));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r->body.starts_with(c.reason)) << r->body;
    EXPECT_EQ(*recorder.runs, before);
  }
  // The same bodies in good shape do reach their handlers.
  for (auto [target, body] : {std::pair{"/api/sessions", R"(["waec",["English Language"]])"},
                              std::pair{"/api/sessions/s/answer", R"({"questionId":"q","option":null})"}}) {
    auto r = fetch(request("POST", target, body, kJson));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u) << r->body;
  }
}

TEST_F(BodiesTest, ABodyUpToTheCapIsReadAndALargerOneIs413) {
  // Exactly 1 MiB of JSON reaches the handler.
  std::string prefix = R"({"questionId":")";
  std::string body = prefix + std::string((1u << 20) - prefix.size() - 2, 'q') + "\"}";
  ASSERT_EQ(body.size(), 1u << 20);
  auto ok = fetch(request("POST", "/api/sessions/s/answer", body, kJson));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200u);

  // One byte more is refused as soon as the header declares it, before any
  // body byte is sent.
  RawClient c(port);
  ASSERT_TRUE(
      c.send("POST /api/sessions/s/answer HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
             "Content-Length: 1048577\r\n\r\n"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.closed_within(5s));

  // A chunked body is cut off when it passes the cap.
  RawClient chunked(port);
  std::string chunk(64 * 1024, 'x');
  std::string raw =
      "POST /api/sessions/s/answer HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) raw += "10000\r\n" + chunk + "\r\n";
  chunked.send(raw);
  auto cut = chunked.read_reply();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 413u);

  // So is a chunk-size line that never ends: the parser takes none of it,
  // and the read buffer fills up.
  RawClient endless(port);
  endless.send(
      "POST /api/sessions/s/answer HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1;ext=" +
      std::string(64 * 1024, 'e'));
  auto endless_reply = endless.read_reply();
  ASSERT_TRUE(endless_reply);
  EXPECT_EQ(endless_reply->status, 413u);
  EXPECT_EQ(*recorder.runs, 1);
}

TEST_F(BodiesTest, HeadersPastTheCapAre431) {
  auto fits = fetch(get("/", "X-Fill: " + std::string(15 * 1024, 'a') + "\r\n"));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200u);

  RawClient c(port);
  c.send(get("/", "X-Fill: " + std::string(16 * 1024, 'a') + "\r\n"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431u);
  EXPECT_TRUE(c.closed_within(5s));

  // Many small headers count together.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "X-" + std::to_string(i) + ": 0123456789\r\n";
  auto lots = fetch(get("/", many));
  ASSERT_TRUE(lots);
  EXPECT_EQ(lots->status, 431u);

  // ... also when they trickle in, piece by piece.
  RawClient slow(port);
  std::string raw = get("/", many);
  bool sent = true;
  for (std::size_t at = 0; sent && at < raw.size(); at += 1024) {
    sent = slow.send(std::string_view(raw).substr(at, 1024));
    std::this_thread::sleep_for(1ms);
  }
  auto trickled = slow.read_reply();
  ASSERT_TRUE(trickled);
  EXPECT_EQ(trickled->status, 431u);
}

class TimeLimitsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.request_timeout = 300ms;
    o.idle_timeout = 400ms;
    start(std::move(o));
  }
};

TEST_F(TimeLimitsTest, AHalfSentRequestIsCutOffWhileOtherConnectionsGoOn) {
  RawClient half_head(port);
  ASSERT_TRUE(half_head.send("GET / HTTP/1.1\r\nHost: t\r\nX-Slow: "));
  RawClient slow_body(port);
  ASSERT_TRUE(
      slow_body.send("POST /api/sign-in HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                     "Content-Length: 100\r\n\r\n{\"user"));
  RawClient silent(port);  // never sends a byte

  // Meanwhile other learners are served.
  RawClient busy(port);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(busy.send(get("/api/health")));
    auto r = busy.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }

  EXPECT_TRUE(half_head.closed_within(5s));
  EXPECT_TRUE(slow_body.closed_within(5s));
  EXPECT_TRUE(silent.closed_within(5s));
  // No answer was sent to any of them.
  EXPECT_FALSE(half_head.read_reply());
  EXPECT_FALSE(slow_body.read_reply());
}

TEST_F(TimeLimitsTest, AnIdleKeptAliveConnectionIsClosedAfterTheIdleTime) {
  RawClient c(port);
  ASSERT_TRUE(c.send(get("/")));
  ASSERT_TRUE(c.read_reply());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_within(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 350ms);
}

TEST_F(TimeLimitsTest, EachRequestOfAKeptAliveConnectionGetsTheFullTime) {
  RawClient c(port);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(200ms);  // less than the idle time each
    ASSERT_TRUE(c.send(get("/")));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }
}

}  // namespace
}  // namespace vellix::server::testing

namespace vellix::server::testing {
namespace {

TEST(ParseRequestBytes, RefusesOrWaitsAsTheConnectionWould) {
  ServerOptions o;
  struct Case {
    std::string raw;
    bool request;
    unsigned refusal;
  };
  const Case cases[] = {
      {get("/"), true, 0},
      {request("POST", "/api/sign-in", "{}"), true, 0},
      {request("POST", "/api/sign-in", "{}").substr(0, 60), false, 0},       // body cut short
      {"POST / HTTP/1.1\r\nContent-Length: 47\r\n\r\n{\"a\":1}", false, 0},  // body promised longer
      {"GET / HTTP/1.1\r\nHost: a", false, 0},                               // head cut short
      {"POST / HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n", false, 413},
      {get("/", "X: " + std::string(16 * 1024, 'a') + "\r\n"), false, 431},
      {std::string(16 * 1024, 'G'), false, 431},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true, 0},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", false, 0},
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", true, 0},
      // Across several reads: a head near the cap, a body of many reads.
      {get("/", "X: " + std::string(15 * 1024, 'a') + "\r\n"), true, 0},
      {request("POST", "/api/sign-in", std::string(1u << 20, 'x')), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 80));
    ParsedRequest p = parse_request_bytes(c.raw, o);
    EXPECT_EQ(p.request.has_value(), c.request);
    EXPECT_EQ(p.refusal, c.refusal);
  }
}

// A chunk-size line the parser cannot end takes none of the read buffer; once
// it fills the buffer the request is refused, not read into no room forever.
TEST(ParseRequestBytes, AChunkSizeLineThatFillsTheReadBufferIs413) {
  ServerOptions o;
  const std::string head = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=";
  ParsedRequest short_line = parse_request_bytes(head + std::string(1024, 'e'), o);
  EXPECT_FALSE(short_line.request);
  EXPECT_EQ(short_line.refusal, 0u) << "bytes that end early only wait for more";
  for (std::size_t extension : {o.header_limit + (16u << 10), std::size_t(64) << 10}) {
    ParsedRequest full = parse_request_bytes(head + std::string(extension, 'e'), o);
    EXPECT_FALSE(full.request);
    EXPECT_EQ(full.refusal, 413u) << extension;
  }
}

}  // namespace
}  // namespace vellix::server::testing
