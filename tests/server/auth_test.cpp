// Learner request authentication: the bearer token, the centre check and
// learner_from_request over real HTTP (GET /api/me answers what it gives).

#include <gtest/gtest.h>

#include "server/learner_fixture.hpp"
#include "server/learner_replies.hpp"

namespace vellix::server::testing {
namespace {

constexpr std::string_view kSignInAgain = R"({"code":"SIGNED_OUT","error":"Sign in again."})";

std::string signed_out_body(std::string_view error) {
  return nlohmann::json{{"code", "SIGNED_OUT"}, {"error", error}}.dump();
}

TEST(BearerToken, ReadsOnlyAnExactBearerPrefixOnPlainText) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"Authorization", "Bearer abc"}}, "abc"},
      {{{"AUTHORIZATION", "Bearer abc"}}, "abc"},  // header names ignore case
      {{{"Authorization", "bearer abc"}}, std::nullopt},
      {{{"Authorization", "BEARER abc"}}, std::nullopt},
      {{{"Authorization", "Bearer"}}, std::nullopt},
      {{{"Authorization", "Bearerabc"}}, std::nullopt},
      {{{"Authorization", "Bearer\tabc"}}, std::nullopt},
      {{{"Authorization", "Basic abc"}}, std::nullopt},
      {{{"Authorization", ""}}, std::nullopt},
      {{{"Authorization", "Bearer abc\x7f"}}, std::nullopt},
      {{{"Authorization", "Bearer ab\xc3\xa9"}}, std::nullopt},
      {{{"Authorization", "Bearer ab\x01"}}, std::nullopt},
      {{{"Authorization", "Bearer    abc  "}}, "abc"},
      {{{"Authorization", "Bearer \t abc\t"}}, "abc"},
      {{{"Authorization", "Bearer a b%20c"}}, "a b%20c"},  // no decoding
      {{{"Authorization", "Bearer    "}}, ""},
      {{{"Authorization", "Bearer one"}, {"Authorization", "Bearer two"}}, "one"},
      {{{"Authorization", "Basic x"}, {"Authorization", "Bearer two"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    Headers h;
    std::string shown;
    for (const auto& [name, value] : c.headers) {
      h.add(name, value);
      shown += name + ": " + value + " | ";
    }
    EXPECT_EQ(bearer_token(h), c.token) << shown;
  }
}

class AuthTest : public LearnerTest {
 protected:
  void SetUp() override {
    LearnerTest::SetUp();
    add_seat("s1", 3, "ada", "Ada Obi", cheap_hash("1234"));
    app->put_learner("tok-1",
                     LearnerSession{"s1", "ada", "Ada Obi", "Mac at 10.0.0.7", kNow - 100s, kNow - 100s});
  }
};

TEST_F(AuthTest, AKnownTokenGivesTheRefreshedEntryAndTheSeatWithItsPracticeFigures) {
  // Three finished sessions of the learner on the seat (one under her name
  // in capitals), one still running, one of another seat, and two the seat's
  // former owner (and a nameless row) finished there: only the learner's own
  // count.
  exec(
      R"(INSERT INTO Session (id, surface, seatId, username, configJson, questionIdsJson, startedAt, durationSec,
                              status)
          VALUES ('a', 'learn', 's1', 'ada', '{}', '[]', '2026-02-01T10:00:00.000Z', 60, 'submitted'),
                 ('b', 'learn', 's1', 'ada', '{}', '[]', '2026-02-03T10:00:00.000Z', 60, 'auto_submitted'),
                 ('c', 'learn', 's1', 'ada', '{}', '[]', '2026-02-09T10:00:00.000Z', 60, 'in_progress'),
                 ('d', 'learn', 's2', 'ada', '{}', '[]', '2026-02-10T10:00:00.000Z', 60, 'submitted'),
                 ('e', 'learn', 's1', 'zed', '{}', '[]', '2026-02-11T10:00:00.000Z', 60, 'submitted'),
                 ('f', 'learn', 's1', NULL, '{}', '[]', '2026-02-12T10:00:00.000Z', 60, 'submitted'),
                 ('g', 'learn', 's1', 'ADA', '{}', '[]', '2026-01-20T10:00:00.000Z', 60, 'submitted'))");
  clock->t = kNow + 5s;
  Reply r = whoami_token("tok-1");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(
      r.body,
      R"({"learner":{"seatId":"s1","username":"ada","fullName":"Ada Obi","machine":"Mac at 10.0.0.7",)"
      R"("since":"2026-03-01T09:28:25.000Z","lastSeen":"2026-03-01T09:30:10.000Z"},)"
      R"("seat":{"id":"s1","number":3,"owner":{"fullName":"Ada Obi","username":"ada","className":null,)"
      R"("assignedAt":"2026-01-05T08:00:00.000Z","assignedBy":"owner","studentId":"st-s1"},)"
      R"("lastPracticeAt":"2026-02-03T10:00:00.000Z","practices":3,"spellingRequest":null,"pinSet":true,)"
      R"("pinLockedUntil":null,"ownerEra":0}})");
  EXPECT_EQ(entry_of("s1")->lastSeen, kNow + 5s);

  // No finished session of the learner on the seat: 0 and null.
  exec("DELETE FROM Session WHERE lower(username) = 'ada'");
  r = whoami_token("tok-1");
  EXPECT_NE(r.body.find(R"("lastPracticeAt":null,"practices":0,)"), std::string::npos) << r.body;
}

TEST_F(AuthTest, NotASetUpCentreAnswers503AndLeavesLastSeenAlone) {
  struct Case {
    std::optional<std::string> mode, setup_done;
  };
  const Case cases[] = {
      {std::nullopt, "1"},      {"personal", "1"},  {"Centre", "1"}, {"centre ", "1"},
      {"centre", std::nullopt}, {"centre", "true"}, {"centre", "0"}, {"centre", " 1"},
  };
  clock->t = kNow + 30s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.value_or("(none)") + " / " + c.setup_done.value_or("(none)"));
    exec("DELETE FROM Setting");
    if (c.mode) set_setting("mode", *c.mode);
    if (c.setup_done) set_setting("setupDone", *c.setup_done);
    Reply r = whoami_token("tok-1");
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.body, kNotACentre);
    // Even a request without a token gets the centre answer first.
    EXPECT_EQ(whoami_with(std::nullopt).status, 503u);
    EXPECT_EQ(entry_of("s1")->lastSeen, kNow - 100s);
  }
}

TEST_F(AuthTest, UnreadableSettingsAnswer500) {
  exec("DROP TABLE Setting");
  Reply r = whoami_token("tok-1");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(nlohmann::json::parse(r.body)["code"], "ERROR");
  EXPECT_EQ(entry_of("s1")->lastSeen, kNow - 100s);
}

TEST_F(AuthTest, MissingOrUnknownTokensAreSignedOut) {
  struct Case {
    std::optional<std::string_view> header;
    std::string_view body;
  };
  const Case cases[] = {
      {std::nullopt, kSignInAgain},
      {"bearer tok-1", kSignInAgain},
      {"Bearertok-1", kSignInAgain},
      {"Bearer tok-1\xc3\xa9", kSignInAgain},
      {"Bearer tok-2", kSignInEnded},
      {"Bearer TOK-1", kSignInEnded},
      // Over the wire the spaces after "Bearer" are trailing white space of
      // the header, which HTTP drops: "Bearer" alone is no token.
      {"Bearer    ", kSignInAgain},
  };
  clock->t = kNow + 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header.value_or("(none)")));
    Reply r = whoami_with(c.header);
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(entry_of("s1")->lastSeen, kNow - 100s);
  // Spaces around the token itself are trimmed.
  EXPECT_EQ(whoami_with("Bearer     tok-1").status, 200u);
}

TEST_F(AuthTest, ADeletedSeatSignsOutButKeepsTheEntryWhichWorksWhenTheSeatReturns) {
  exec("DELETE FROM Seat WHERE id = 's1'");
  clock->t = kNow + 7s;
  Reply r = whoami_token("tok-1");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, kSignInEnded);
  ASSERT_TRUE(entry_of("s1"));
  EXPECT_EQ(entry_of("s1")->lastSeen, kNow + 7s);  // refreshed all the same

  add_seat("s1", 3, "ada", "Ada Obi", std::nullopt);
  r = whoami_token("tok-1");
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find(R"("pinSet":false)"), std::string::npos) << r.body;
}

// A sign-in acts for the owner of its era: once the seat has passed to
// another student (its era raised) the token is signed out, whatever the
// names say. While the seat is being given away its learners are refused
// with 409 and stay signed in.
TEST_F(AuthTest, ASignInOfAnEarlierOwnerEraHasEndedAndASeatBeingGivenRefusesForNow) {
  {
    App::SeatMarks shut = app->mark_seats_given({"s1"});
    Reply r = whoami_token("tok-1");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(
        r.body,
        R"({"code":"SEAT_CHANGING","error":"This seat is being given to another student. Ask the centre."})");
  }
  EXPECT_EQ(whoami_token("tok-1").status, 200u);
  exec("UPDATE Seat SET ownerEra = 1 WHERE id = 's1'");
  Reply r = whoami_token("tok-1");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, signed_out_body(server::kSeatGivenAway));
}

// A sign-in the centre ended says why, keeping its code: its seat given to
// another student, or its exam ended by the centre; any other end keeps the
// plain text. A drop of another owner era leaves the sign-in alone, and the
// reason goes with the idle sign-ins.
TEST_F(AuthTest, ASignInTheCentreEndedSaysWhy) {
  struct Case {
    const char* name;
    std::optional<App::SignInEnded> why;
    std::string_view error;
  };
  const Case cases[] = {
      {"seat given", App::SignInEnded::seat_given, server::kSeatGivenAway},
      {"exam ended", App::SignInEnded::exam_ended, server::kExamEndedByCentre},
      {"no reason", std::nullopt, server::kSignInEnded},
  };
  const LearnerSession ada{"s1", "ada", "Ada Obi", "Mac at 10.0.0.7", kNow - 100s, kNow - 100s};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->put_learner("tok-1", ada);
    EXPECT_EQ(app->drop_seat_learners("s1", App::SignInEnded::seat_given, 7), 0u) << "another era";
    EXPECT_EQ(whoami_token("tok-1").status, 200u);
    EXPECT_EQ(app->drop_seat_learners("s1", c.why, 0), 1u);
    Reply r = whoami_token("tok-1");
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, signed_out_body(c.error));
  }

  app->put_learner("tok-1", ada);
  app->drop_seat_learners("s1", App::SignInEnded::exam_ended);
  EXPECT_EQ(whoami_token("tok-1").body, signed_out_body(server::kExamEndedByCentre));
  app->drop_learners_seen_by(clock->t);
  EXPECT_EQ(whoami_token("tok-1").body, kSignInEnded);
}

TEST_F(AuthTest, AFailingSeatReadAnswers500AndKeepsTheEntry) {
  exec("DROP TABLE Session");  // the practice counts cannot be read
  Reply r = whoami_token("tok-1");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(nlohmann::json::parse(r.body)["code"], "ERROR");
  EXPECT_TRUE(entry_of("s1"));
  exec("DROP TABLE Seat");
  EXPECT_EQ(whoami_token("tok-1").status, 500u);
  EXPECT_TRUE(entry_of("s1"));
}

}  // namespace
}  // namespace vellix::server::testing
