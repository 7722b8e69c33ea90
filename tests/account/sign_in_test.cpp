// The account commands against the in-process fake cloud: what the cloud
// receives (names trimmed of Unicode white space, passwords as typed, the
// registration input unread), re-authentication without a readable account,
// and the password-reset request.

#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "commands/account_commands.hpp"

namespace vellix {
namespace {

using testing::AccountFixture;
using Json = fake::Json;

class AccountCommandsTest : public AccountFixture {
 protected:
  AccountCommandsTest() {
    // The seeded password starts with a space and ends with a tab, so a sign-in succeeds only when
    // the password reaches the cloud exactly as typed.
    cloud.add_account({.id = "stu-bola",
                       .userName = "bola",
                       .password = " pw\t",
                       .firstName = "Bola",
                       .lastName = "Ade",
                       .email = "bola@example.org"});
  }

  // Returns the variables of the latest request for that operation, or a null Json when none was
  // sent, so a missing request fails the comparison instead of calling back() on an empty list.
  Json last_variables(const std::string& operation) {
    auto sent = cloud.requests(operation);
    return sent.empty() ? Json() : sent.back().variables;
  }
};

// The name is wrapped in U+00A0 before and U+3000 and U+2028 after, all Unicode white space, while
// the password " pw\t" matches the seeded one only if it is sent unchanged.
TEST_F(AccountCommandsTest, PersonalSignInTrimsTheNameAndKeepsThePasswordAsTyped) {
  // No-break space before, ideographic space and a line separator after.
  account::AppStatus s =
      run(commands::personal_sign_in(app, "\u00a0bola\u3000\u2028", Secret(" pw\t"), blocking()));
  EXPECT_EQ(last_variables("desktopLogin"), (Json{{"u", "bola"}, {"p", " pw\t"}}));
  EXPECT_EQ(s.mode, "personal");
  EXPECT_TRUE(s.setupDone);
  ASSERT_TRUE(s.me);
  // The Me record is filled from the seeded account: id, user name, first name, last name, email.
  EXPECT_EQ(*s.me, (records::Me{"stu-bola", "bola", "Bola", "Ade", "bola@example.org"}));
  EXPECT_TRUE(app->is_signed_in());

  // The password is never trimmed: without its blanks it is wrong.
  EXPECT_EQ(outcome(commands::personal_sign_in(app, "bola", Secret("pw"), blocking())),
            "BAD_LOGIN: Wrong user name or password.");
}

TEST_F(AccountCommandsTest, ReauthNeedsAReadableStoredAccount) {
  // Three stored states: no row at all (the empty string means nothing is set), JSON without a
  // user name, and text that does not parse; each must refuse before any request is sent.
  for (const char* me : {"", R"({"id":"stu-bola"})", "not json"}) {
    SCOPED_TRACE(me);
    // Deleting first keeps an earlier pass's value from surviving into the case with no row.
    exec("DELETE FROM Setting WHERE key = 'me'");
    if (*me) set(db::setting::kMe, me);
    // Cleared each pass so the check below sees only this pass's requests.
    cloud.clear_requests();
    EXPECT_EQ(outcome(commands::reauth(app, Secret(" pw\t"))), "Sign in first.");
    EXPECT_TRUE(cloud.requests().empty());
  }

  // The stored name is used as the cloud last sent it, whatever was typed.
  run(commands::personal_sign_in(app, " bola ", Secret(" pw\t"), blocking()));
  // Without a token, reauth has to log in again with the stored name and the given password.
  app->set_cloud_token(std::nullopt);
  sync::CheckInSummary summary = run(commands::reauth(app, Secret(" pw\t")));
  // All four members of the summary are zero because the fake cloud holds nothing for the check-in
  // to bring.
  EXPECT_EQ(summary, (sync::CheckInSummary{0, 0, 0, 0}));
  EXPECT_EQ(last_variables("desktopLogin"), (Json{{"u", "bola"}, {"p", " pw\t"}}));
  // Reauth ends with exactly one check-in after its login.
  EXPECT_EQ(cloud.requests("desktopCheckIn").size(), 1u);
}

TEST_F(AccountCommandsTest, CentreCreateAccountPassesItsInputOnUnread) {
  Json input{{"firstName", "Chi"},          {"lastName", "Eze Obi"},
             {"userName", "chi"},           {"email", " chi@example.org"},
             {"password", "long password"}, {"phoneNumber", "08001234567"},
             {"schoolName", "Bright Hall"}, {"schoolLocation", "Lagos"},
             {"isSchoolOwner", true},       {"heardAboutUs", "Vellix Desktop"}};
  account::AppStatus s = run(commands::centre_create_account(app, input, blocking()));
  // The input is wrapped under "i" as it is, the leading space in the email included.
  EXPECT_EQ(last_variables("register"), (Json{{"i", input}}));
  EXPECT_EQ(s.mode, "centre");
  EXPECT_FALSE(s.setupDone) << "a new account has no centre yet";
  ASSERT_TRUE(s.me);
  EXPECT_EQ(s.me->username, "chi");
  // The stored setting agrees with the snapshot's setupDone.
  EXPECT_EQ(setting(db::setting::kSetupDone), "0");

  // Whatever the shape, the cloud decides; its refusal comes back coded.
  for (const Json& bad : {Json("chi"), Json::array({1}), Json(nullptr), [&] {
                            Json extra = input;
                            extra["userName"] = "chi2";
                            extra["favouriteColour"] = "blue";
                            return extra;
                          }()}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_TRUE(
        outcome(commands::centre_create_account(app, bad, blocking())).starts_with("BAD_USER_INPUT: "));
    EXPECT_EQ(last_variables("register"), (Json{{"i", bad}}));
  }
}

TEST_F(AccountCommandsTest, ForgotPasswordSendsTheTrimmedAddressAndIgnoresTheAnswer) {
  // The leading space and trailing newline are trimmed before sending; a blank address below
  // becomes the empty string and is still sent.
  EXPECT_EQ(outcome(commands::forgot_password(app, " bola@example.org\n")), "ok");
  EXPECT_EQ(last_variables("requestPasswordReset"), (Json{{"e", "bola@example.org"}}));
  EXPECT_EQ(outcome(commands::forgot_password(app, "   ")), "ok");
  EXPECT_EQ(last_variables("requestPasswordReset"), (Json{{"e", ""}}));

  for (const Json& answer : {Json{{"success", false}}, Json(nullptr)}) {
    // The fault replaces the cloud's data with success false or null; the command still answers
    // "ok" because it ignores the answer's content.
    cloud.set_fault("requestPasswordReset", fake::Fault{.data = Json{{"requestPasswordReset", answer}}});
    EXPECT_EQ(outcome(commands::forgot_password(app, "bola@example.org")), "ok") << answer.dump();
  }
  // Only a cloud error changes the outcome, shown as its code, a colon and its message.
  cloud.set_fault("requestPasswordReset", fake::Fault::error("TOO_MANY", "Try again later."));
  EXPECT_EQ(outcome(commands::forgot_password(app, "bola@example.org")), "TOO_MANY: Try again later.");
}

}  // namespace
}  // namespace vellix
