// The GraphQL request body, the reply envelope and the cloud error.
#include "records/graphql.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "records/centre.hpp"
#include "records/pack.hpp"
#include "records/seat.hpp"

namespace vellix::records {
namespace {

using cloud::CloudError;
using json_form::parse;
using json_form::to_text;

// The body always has query first and then variables, and without variables it sends an empty
// object.
TEST(GraphqlRequest, BodyIsQueryThenVariablesWithSortedMembers) {
  EXPECT_EQ(graphql_request_text("query { desktopCentre { id } }"),
            R"({"query":"query { desktopCentre { id } }","variables":{}})");
  // A null `variables` still goes out as an object.
  EXPECT_EQ(graphql_request_text("query { x }", Value()), R"({"query":"query { x }","variables":{}})");

  // Records inside the variables come out sorted by name, at every depth;
  // a row without a class carries no className at all.
  std::vector<NewOwner> rows{{"s2", "Ada Obi", "ada", std::nullopt}, {"s1", "Bola \"B\" Ade", "bola", "SS2"}};
  // The initializer lists "r" before "d", but the written text puts "d" first, because members are
  // sorted by name.
  Value vars = {{"r", json_form::to_value(rows)}, {"d", "dev-1"}};
  // The expected text shows the inner quotes of the full name escaped, and the fields of each
  // NewOwner sorted by name.
  EXPECT_EQ(graphql_request_text("mutation($d: String!, $r: [SeatAssignInput!]!) { x }", vars),
            R"({"query":"mutation($d: String!, $r: [SeatAssignInput!]!) { x }","variables":{"d":"dev-1","r":[)"
            R"({"fullName":"Ada Obi","seatId":"s2","username":"ada"},)"
            R"({"className":"SS2","fullName":"Bola \"B\" Ade","seatId":"s1","username":"bola"}]}})");
}

// Known codes get their standard reason phrase; a code without one, even 299 inside the success
// range, gets "<unknown status code>".
TEST(GraphqlReply, StatusTexts) {
  const std::pair<int, const char*> cases[] = {{200, "200 OK"},
                                               {401, "401 Unauthorized"},
                                               {500, "500 Internal Server Error"},
                                               {502, "502 Bad Gateway"},
                                               {504, "504 Gateway Timeout"},
                                               {299, "299 <unknown status code>"},
                                               {999, "999 <unknown status code>"}};
  for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text);
}

// What a reply gives: the payload as text, or the error's display text and,
// for a cloud error, its code and extra.
struct Outcome {
  // The read payload as text for Value, or "(read)" for any other type; empty when the read
  // failed.
  std::string payload;
  // The display text of the thrown error; empty on success.
  std::string error;
  // The cloud error's code; set only when a CloudError was thrown.
  std::string code;
  // The cloud error's extra written as text; set only when a CloudError was thrown.
  std::string extra;
};

// Helpers that build an expected Outcome for success, for a plain error, and for a cloud error.
Outcome ok(std::string payload) { return Outcome{std::move(payload), "", "", ""}; }
Outcome fails(std::string error) { return Outcome{"", std::move(error), "", ""}; }
Outcome cloud(std::string message, std::string code, std::string extra) {
  return Outcome{"", std::move(message), std::move(code), std::move(extra)};
}

// Runs interpret_reply for T at the given status and sorts what it gives into an Outcome.
// CloudError is caught before Error, because a plain Error handler listed first would also take
// the CloudError and lose its code and extra.
template <class T>
Outcome outcome(int status, std::string_view body) {
  Outcome out;
  try {
    T value = interpret_reply<T>(status, body);
    // Only a Value can be written back as text, so for any other T success is recorded as
    // "(read)".
    if constexpr (std::is_same_v<T, Value>) out.payload = to_text(value);
    else out.payload = "(read)";
  } catch (const CloudError& e) {
    out.error = e.display();
    out.code = e.code();
    out.extra = to_text(e.extra());
  } catch (const Error& e) {
    out.error = e.display();
  }
  return out;
}

TEST(GraphqlReply, EnvelopeInterpretation) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    Outcome expected;
  };
  // The table shows the reply rule. Errors, when the list is not empty, win over data and over the
  // status. Otherwise data with exactly one member gives that member's value, and any other data
  // is given whole. A null or missing data fails as "no data". Bad JSON or a bad envelope fails as
  // "answered badly", with the parser's position. The status appears only in messages, so a 500
  // with a good envelope still succeeds.
  const Case cases[] = {
      {"one member: its value", 200, R"({"data":{"desktopCatalogue":[]}})", ok("[]")},
      {"several members: data whole", 200, R"({"data":{"a":1,"b":2}})", ok(R"({"a":1,"b":2})")},
      {"no member: data whole", 200, R"({"data":{}})", ok("{}")},
      {"data not an object", 200, R"({"data":[1,2]})", ok("[1,2]")},
      {"one member holding null", 200, R"({"data":{"desktopCentre":null}})", ok("null")},
      {"other members skipped", 200, R"({"extensions":{"cost":1},"data":{"x":true}})", ok("true")},
      {"empty errors with data", 200, R"({"errors":[],"data":{"x":1}})", ok("1")},
      {"array form of the envelope", 200, R"([{"x":5},null])", ok("5")},
      {"500 with a good envelope", 500, R"({"data":{"desktopCheckIn":{"kind":"personal"}}})",
       ok(R"({"kind":"personal"})")},
      {"errors win over data", 200,
       R"({"data":{"x":1},"errors":[{"message":"Seat is taken","extensions":{"code":"CONFLICT"}}]})",
       cloud("Seat is taken", "CONFLICT", R"({"code":"CONFLICT"})")},
      {"first error only", 401,
       R"({"errors":[{"message":"Sign in again","extensions":{"code":"UNAUTHENTICATED","at":[1]},)"
       R"("path":["x"]},{"message":"second","extensions":{"code":"OTHER"}}]})",
       cloud("Sign in again", "UNAUTHENTICATED", R"({"at":[1],"code":"UNAUTHENTICATED"})")},
      {"code not a string", 200, R"({"errors":[{"message":"m","extensions":{"code":401}}]})",
       cloud("m", "ERROR", R"({"code":401})")},
      {"no extensions", 500, R"({"errors":[{"message":"boom"}],"data":null})", cloud("boom", "ERROR", "null")},
      {"extensions null", 200, R"({"errors":[{"message":"m","extensions":null}]})", cloud("m", "ERROR", "null")},
      {"extensions not an object", 200, R"({"errors":[{"message":"m","extensions":"UNAUTHENTICATED"}]})",
       cloud("m", "ERROR", R"("UNAUTHENTICATED")")},
      {"no code member", 200, R"({"errors":[{"message":"m","extensions":{"kind":"x"}}]})",
       cloud("m", "ERROR", R"({"kind":"x"})")},
      {"empty errors, data null", 200, R"({"errors":[],"data":null})", fails("Vellix sent no data (200 OK)")},
      {"empty object", 200, "{}", fails("Vellix sent no data (200 OK)")},
      {"unknown status", 299, R"({"errors":null})", fails("Vellix sent no data (299 <unknown status code>)")},
      {"HTML error page", 502, "<html><body>Bad gateway</body></html>",
       fails("Vellix answered badly (502 Bad Gateway): expected value at line 1 column 1")},
      {"empty body", 200, "", fails("Vellix answered badly (200 OK): EOF while parsing a value at line 1 column 0")},
      {"plain text", 503, "Service Unavailable",
       fails("Vellix answered badly (503 Service Unavailable): expected value at line 1 column 1")},
      {"cut short", 200, R"({"data":{"x":)",
       fails("Vellix answered badly (200 OK): EOF while parsing an object at line 1 column 13")},
      {"not an envelope", 200, R"("ok")",
       fails(R"(Vellix answered badly (200 OK): invalid type: string "ok", expected struct GqlResponse at line 1 column 4)")},
      {"error without a message", 400, R"({"errors":[{"extensions":{"code":"X"}}]})",
       fails("Vellix answered badly (400 Bad Request): missing field `message` at line 1 column 38")},
      {"errors not a list", 200, R"({"errors":{"message":"m"}})",
       fails("Vellix answered badly (200 OK): invalid type: map, expected a sequence at line 1 column 11")},
      {"text after the envelope", 200, R"({"data":{"x":1}} <!-- -->)",
       fails("Vellix answered badly (200 OK): trailing characters at line 1 column 18")},
      {"envelope array too short", 200, R"([{"x":1}])",
       fails("Vellix answered badly (200 OK): invalid length 1, expected struct GqlResponse with 2 elements at line 1 column 9")},
  };
  // All four fields are compared, so a case also fails if a cloud error leaves a payload behind or
  // a success sets a code.
  for (const auto& c : cases) {
    Outcome got = outcome<Value>(c.status, c.body);
    EXPECT_EQ(got.payload, c.expected.payload) << c.what;
    EXPECT_EQ(got.error, c.expected.error) << c.what;
    EXPECT_EQ(got.code, c.expected.code) << c.what;
    EXPECT_EQ(got.extra, c.expected.extra) << c.what;
  }
}

TEST(GraphqlReply, PayloadReadAsTheExpectedRecord) {
  const std::string centre =
      R"({"id":"c1","name":"Bright Future","state":"Lagos","phone":"0801","ownerUsername":"owner","createdAt":"2026-01-02"})";
  // The one-member data is unwrapped to desktopCentre before it is read as an optional CentreDto.
  auto got = interpret_reply<std::optional<CentreDto>>(200, R"({"data":{"desktopCentre":)" + centre + "}}");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Bright Future");
  // A null member reads as an empty optional rather than an error.
  EXPECT_FALSE(interpret_reply<std::optional<CentreDto>>(200, R"({"data":{"desktopCentre":null}})"));
  EXPECT_TRUE(interpret_reply<bool>(200, R"({"data":{"desktopCentreStop":true}})"));

  // A payload that does not fit T is reported as "unexpected answer", unlike an envelope fault,
  // which is reported as "answered badly".
  EXPECT_EQ(outcome<PackDto>(200, R"({"data":{"desktopPack":null}})").error,
            "Vellix sent an unexpected answer: invalid type: null, expected struct PackDto");
  // Two members: the whole data object is read, and does not fit.
  EXPECT_EQ(outcome<CentreDto>(200, R"({"data":{"desktopCentre":)" + centre + R"(,"other":1}})").error,
            "Vellix sent an unexpected answer: missing field `id`");
  // A whole number written as 2.0 is refused for an integer seat number.
  EXPECT_EQ(outcome<std::vector<SeatDto>>(200, R"({"data":{"desktopSeatsAssign":[{"id":"s1","number":2.0}]}})")
                .error,
            "Vellix sent an unexpected answer: invalid type: floating point `2.0`, expected i64");
}

TEST(CloudErrorType, FoundUnderContextAndDisplaysItsMessage) {
  // An error entry built from its message and its extensions value.
  GqlError entry{"Your session has ended", parse(R"({"code":"UNAUTHENTICATED"})")};
  CloudError e = cloud_error_from(entry);
  EXPECT_EQ(e.display(), "Your session has ended");
  // kUnauthenticated is the code string "UNAUTHENTICATED", as the check on the found error below
  // shows.
  EXPECT_EQ(e.code(), cloud::kUnauthenticated);

  // The cloud error is wrapped twice in context errors; find walks the nested causes down to the
  // CloudError.
  Error outer = Error::with_context("check in", std::make_exception_ptr(e));
  outer = Error::with_context("automatic check-in", std::make_exception_ptr(outer));
  const CloudError* found = outer.find<CloudError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), "UNAUTHENTICATED");
  EXPECT_EQ(found->message(), "Your session has ended");
  // chain joins the contexts and the innermost message with ": ", outermost first.
  EXPECT_EQ(outer.chain(), "automatic check-in: check in: Your session has ended");
  // A plain Error without a nested cause has no CloudError to find.
  EXPECT_EQ(Error("plain").find<CloudError>(), nullptr);

  // The stream form lists the code, the message and the extra written as JSON.
  std::ostringstream os;
  os << e;
  EXPECT_EQ(os.str(),
            R"(CloudError { code: "UNAUTHENTICATED", message: "Your session has ended", extra: {"code":"UNAUTHENTICATED"} })");
}

// Whatever bytes come back, the reply rule gives a record or one of our
// errors: random bytes, and valid replies cut and damaged at random places.
TEST(GraphqlReply, AnyBytesGiveARecordOrAnError) {
  // The three seeds are a full centre reply with a nested seat request, an error reply, and an
  // array-form envelope holding mixed numbers, escapes and a surrogate pair.
  const std::string seeds[] = {
      R"({"data":{"desktopCentre":{"id":"c1","name":"N","state":"S","phone":"P","ownerUsername":"o",)"
      R"("createdAt":"t","device":{"deviceId":"d"},"seats":[{"id":"s","number":1,"spellingRequest":)"
      R"({"id":"r","seatId":"s","kind":"spelling","status":"pending","createdAt":"t"}}]}}})",
      R"({"errors":[{"message":"m","extensions":{"code":"UNAUTHENTICATED"}}],"data":null})",
      R"([{"a":[1,2.5,-3e9,"\u00e9\ud83d\ude00",true,null]},[]])",
  };
  // A fixed seed makes the same bodies come up on every run, so a failure can be repeated.
  std::mt19937 rng(20260301);
  // Each body is read as two different types at two statuses; any exception not derived from Error
  // escapes the catch and fails the test.
  auto check = [](const std::string& body) {
    for (int status : {200, 502}) {
      try {
        (void)interpret_reply<std::optional<CentreDto>>(status, body);
        (void)interpret_reply<std::vector<SeatDto>>(status, body);
      } catch (const Error&) {
        // CloudError and the plain reply errors
      }
    }
  };
  // Seeds rotate by i % 3 and damage kinds by i % 4; since 3 and 4 share no factor, every seed
  // meets every kind of damage.
  for (int i = 0; i < 4000; ++i) {
    std::string body = seeds[i % std::size(seeds)];
    switch (i % 4) {
      case 0:
        // The cut length runs from 0 to the full size, so both the empty body and the untouched
        // body come up.
        body.resize(rng() % (body.size() + 1));
        break;
      case 1:
        // Overwrites three random positions with random byte values, which may break the UTF-8 as
        // well as the JSON.
        for (int k = 0; k < 3; ++k) body[rng() % body.size()] = static_cast<char>(rng());
        break;
      case 2:
        // Inserts one of the eight structural characters in the literal at a random place.
        body.insert(rng() % body.size(), 1, "{}[]\",:\\"[rng() % 8]);
        break;
      default: {
        // A body of 0 to 63 random bytes.
        body.assign(rng() % 64, '\0');
        for (auto& ch : body) ch = static_cast<char>(rng());
      }
    }
    check(body);
  }
}

}  // namespace
}  // namespace vellix::records
