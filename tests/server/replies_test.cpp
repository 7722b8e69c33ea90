// The two error shapes of the learner API and the reply builders, as exact
// bytes.

#include "server/replies.hpp"

#include <gtest/gtest.h>

#include "server/server_fixture.hpp"

namespace vellix::server::testing {
namespace {

// The status and the exact JSON body that one reply must carry.
struct Expect {
  unsigned status;
  std::string_view body;
};

// Checks the whole shape of the reply: the status, the body byte for byte, and Content-Type as the
// only header, so a builder that adds any other header fails here.
void expect_json(const Response& r, Expect e) {
  EXPECT_EQ(r.status, e.status);
  EXPECT_EQ(r.body_view(), e.body);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.size(), 1u);
}

// Members come out sorted by name, with both error and message holding the message text, and each
// optional field appears only when it is set.
TEST(LearnerErrors, StatusByExactCodeAndBodyWithSortedPresentMembers) {
  LearnerError wrong = learner_error_owned("WRONG_PIN", "Wrong PIN. 3 tries left.");
  wrong.triesLeft = 3;
  LearnerError locked = learner_error("LOCKED", "Too many wrong PINs. Try again in 5 minutes.");
  locked.lockedUntil = "2026-03-01T09:35:05+00:00";
  LearnerError elsewhere =
      learner_error_owned("ACTIVE_ELSEWHERE", "Ada Obi is already practising on another computer.");
  elsewhere.activeMachine = "Android phone at 192.168.1.20";
  elsewhere.activeSince = "2026-03-01T09:00:00+00:00";

  // The status follows the exact code string: WRONG_PIN gives 401, LOCKED 423, ACTIVE_ELSEWHERE
  // 409 and NO_SEAT 403, while any other code gives 401, including near misses such as lowercase
  // "locked", "LOCKED " with a trailing space, or an empty code.
  const std::pair<LearnerError, Expect> cases[] = {
      {wrong,
       {401,
        R"({"code":"WRONG_PIN","error":"Wrong PIN. 3 tries left.","message":"Wrong PIN. 3 tries left.","triesLeft":3})"}},
      {locked,
       {423,
        R"({"code":"LOCKED","error":"Too many wrong PINs. Try again in 5 minutes.","lockedUntil":"2026-03-01T09:35:05+00:00","message":"Too many wrong PINs. Try again in 5 minutes."})"}},
      {elsewhere,
       {409,
        R"({"activeMachine":"Android phone at 192.168.1.20","activeSince":"2026-03-01T09:00:00+00:00","code":"ACTIVE_ELSEWHERE","error":"Ada Obi is already practising on another computer.","message":"Ada Obi is already practising on another computer."})"}},
      {learner_error("NO_SEAT", "No seat."),
       {403, R"({"code":"NO_SEAT","error":"No seat.","message":"No seat."})"}},
      {learner_error("NO_PIN", "No PIN."),
       {401, R"({"code":"NO_PIN","error":"No PIN.","message":"No PIN."})"}},
      {learner_error("locked", "x"), {401, R"({"code":"locked","error":"x","message":"x"})"}},
      {learner_error("LOCKED ", "x"), {401, R"({"code":"LOCKED ","error":"x","message":"x"})"}},
      {learner_error("", ""), {401, R"({"code":"","error":"","message":""})"}},
  };
  for (const auto& [error, expect] : cases) {
    // Labels each failing case with its code in the test output.
    SCOPED_TRACE(error.code);
    expect_json(learner_error_reply(error), expect);
  }
}

// learner_error and learner_error_owned build equal values, with only code and message set.
TEST(LearnerErrors, ConstructorsLeaveTheOptionalFieldsAbsent) {
  LearnerError e = learner_error("NO_SEAT", "m");
  EXPECT_EQ(e, (LearnerError{.code = "NO_SEAT", .message = "m"}));
  EXPECT_EQ(learner_error_owned("NO_SEAT", std::string("m")), e);
}

TEST(PlainReplies, ExactlyCodeAndErrorWithTheOutermostMessage) {
  // Builds a chain of exceptions: first the root Error, then each context wrapping the one before
  // it, so the last context in the list ends up outermost.
  auto failure = [](std::string root, std::vector<std::string> contexts) {
    std::exception_ptr e = std::make_exception_ptr(Error(std::move(root)));
    for (auto& c : contexts) e = std::make_exception_ptr(Error::with_context(c, e));
    return e;
  };
  const std::pair<Response, Expect> cases[] = {
      {error_reply_str(503, "NOT_A_CENTRE", "This computer is not running a CBT centre."),
       {503, R"({"code":"NOT_A_CENTRE","error":"This computer is not running a CBT centre."})"}},
      {error_reply(401, "SIGNED_OUT", std::string("Sign in again.")),
       {401, R"({"code":"SIGNED_OUT","error":"Sign in again."})"}},
      {internal_error_reply(failure("disk I/O error", {"read session", "load exam"})),
       {500, R"({"code":"ERROR","error":"load exam"})"}},
      {internal_error_reply(failure("disk I/O error", {})),
       {500, R"({"code":"ERROR","error":"disk I/O error"})"}},
      {internal_error_reply(std::runtime_error("plain")), {500, R"({"code":"ERROR","error":"plain"})"}},
      {internal_error_reply(std::make_exception_ptr(42)),
       {500, R"({"code":"ERROR","error":"unknown error"})"}},
      {bad_request_reply(failure("Not an option.", {})),
       {400, R"({"code":"BAD_REQUEST","error":"Not an option."})"}},
      {bad_request_reply(Error("That question is not in this exam.")),
       {400, R"({"code":"BAD_REQUEST","error":"That question is not in this exam."})"}},
      {error_reply(404, "NOT_FOUND", "say \"hi\"\n\t\x01 / \xc3\xa9"),
       {404, "{\"code\":\"NOT_FOUND\",\"error\":\"say \\\"hi\\\"\\n\\t\\u0001 / \xc3\xa9\"}"}},
  };
  for (const auto& [reply, expect] : cases) {
    SCOPED_TRACE(expect.body);
    expect_json(reply, expect);
  }
  // Text that is not UTF-8 (a file name in a store error, say) still gives JSON.
  Response odd = error_reply(500, "ERROR", "bad \xff byte");
  // Checks only that the body parses; what the invalid byte turns into is left open.
  EXPECT_NO_THROW((void)json_form::parse(odd.body_view()));
}

// text_reply sets a UTF-8 plain-text type, and empty_reply sets no header at all. json_reply sorts
// object keys at every depth, so the keys b, a, c{z, y} come out as a, b, c{y, z}.
TEST(OtherReplies, TextEmptyAndJson) {
  Response t = text_reply(422, "missing field `pin`");
  EXPECT_EQ(t.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.body_view(), "missing field `pin`");
  Response e = empty_reply(404);
  EXPECT_TRUE(e.headers.empty());
  EXPECT_EQ(e.body_view(), "");
  expect_json(json_reply(json_form::Value{{"b", 1}, {"a", nullptr}, {"c", {{"z", 1.5}, {"y", true}}}}),
              {200, R"({"a":null,"b":1,"c":{"y":true,"z":1.5}})"});
  // The given text is sent as it is, with the JSON content type.
  expect_json(json_text_reply("null"), {200, "null"});
}

class RepliesHttpTest : public ServerTest {};

// Over real HTTP the same reply also gets the cross-origin and nosniff headers and a
// Content-Length, in exactly this order. A kept-alive HTTP/1.1 request gets no Connection line.
TEST_F(RepliesHttpTest, AnErrorReplyGoesOutAsTheseExactBytes) {
  ServerOptions o;
  o.handlers = default_handlers();
  // Only api_me is replaced; every other route keeps its default handler.
  o.handlers->api_me = [](Call) -> awaitable<Response> {
    LearnerError e = learner_error_owned("WRONG_PIN", "Wrong PIN. 1 try left.");
    e.triesLeft = 1;
    co_return learner_error_reply(std::move(e));
  };
  start(std::move(o));
  RawClient c(port);
  ASSERT_TRUE(c.send(get("/api/me")));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  std::string body =
      R"({"code":"WRONG_PIN","error":"Wrong PIN. 1 try left.","message":"Wrong PIN. 1 try left.","triesLeft":1})";
  EXPECT_EQ(r->head,
            "HTTP/1.1 401 Unauthorized\r\n"
            "Content-Type: application/json\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Vary: origin, access-control-request-method, access-control-request-headers\r\n"
            "Access-Control-Expose-Headers: *\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n");
  EXPECT_EQ(r->body, body);
}

}  // namespace
}  // namespace vellix::server::testing

namespace vellix::server::testing {
namespace {

// A CR or LF in a header name or value becomes a space, so no value can start a header line of its
// own: "a\r\nSet-Cookie" turns into "a  Set-Cookie", with two spaces.
TEST(ResponseHead, HeadersCannotAddLinesOfTheirOwn) {
  Response r = text_reply(200, "x");
  r.set_header("X-Note", "a\r\nSet-Cookie: evil=1");
  r.set_header("X-Bad\nName", "b");
  std::string head = response_head(r, true, false);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Note: a  Set-Cookie: evil=1\r\n"
            "X-Bad Name: b\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Vary: origin, access-control-request-method, access-control-request-headers\r\n"
            "Access-Control-Expose-Headers: *\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Content-Length: 1\r\n\r\n");
  // With the second argument false, the head ends in Connection: close; with both arguments true,
  // it ends in Connection: keep-alive; with true then false, as above, no Connection line is
  // written.
  EXPECT_TRUE(response_head(r, false, false).ends_with("Content-Length: 1\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(response_head(r, true, true).ends_with("Content-Length: 1\r\nConnection: keep-alive\r\n\r\n"));
}

}  // namespace
}  // namespace vellix::server::testing
