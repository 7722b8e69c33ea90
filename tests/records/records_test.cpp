// The exam configuration, the learner bodies and the account records.
#include <gtest/gtest.h>

#include <sstream>

#include "records/account.hpp"
#include "records/exam_config.hpp"
#include "records/json_form.hpp"

namespace vellix::records {
namespace {

using json_form::from_text;
using json_form::from_value;
using json_form::parse;
using json_form::read_body;
using json_form::ReadError;
using json_form::to_text;

// Checks how the records module reads and writes its JSON forms: learner request bodies through
// read_body, the exam configuration through to_text, from_text and from_value, and the account
// records built from the cloud's student object. Each test feeds literal JSON and compares against
// records built by hand, so the expected strings fix both member order and spelling. Reading
// failures surface as ReadError, whose display() text is checked where the message matters. Secret
// members such as the token and PIN stay readable through expose() but must never appear in
// printed output.
TEST(LearnerBodies, StartBodiesReadWithTheirDefaults) {
  // Omitted year and withTheory must come out as nullopt and false; this record is the expected
  // value for the next three bodies.
  StartReq plain{ExamKind::jamb, {"Physics"}, std::nullopt, false};
  EXPECT_EQ(read_body<StartReq>(R"({"exam":"jamb","subjects":["Physics"]})"), plain);
  // An explicit null year reads the same as an absent one.
  EXPECT_EQ(read_body<StartReq>(R"({"exam":"jamb","subjects":["Physics"],"year":null})"), plain);
  // A surface sent by the browser is not part of the body.
  EXPECT_EQ(read_body<StartReq>(R"({"surface":"me","exam":"jamb","subjects":["Physics"]})"), plain);
  // Bodies may also come as a positional array of exam then subjects, with the optional members
  // left off from the end.
  EXPECT_EQ(read_body<StartReq>(R"(["waec", ["English Language"]])"),
            (StartReq{ExamKind::waec, {"English Language"}, std::nullopt, false}));
  // The year stays a string, and withTheory is read when present.
  EXPECT_EQ(read_body<StartReq>(R"({"exam":"ai","subjects":[],"year":"2023","withTheory":true})"),
            (StartReq{ExamKind::ai, {}, "2023", true}));
}

TEST(LearnerBodies, AnswerAndGotoBodies) {
  EXPECT_EQ(read_body<AnswerReq>(R"({"questionId":"q1"})"),
            (AnswerReq{"q1", std::nullopt, std::nullopt, std::nullopt}));
  // A null option reads as nullopt, the same as leaving it out.
  EXPECT_EQ(read_body<AnswerReq>(R"({"questionId":"q1","option":null,"typed":"x","current":3})"),
            (AnswerReq{"q1", std::nullopt, "x", 3}));
  // In array form the second element is the option, so option 2 is set and typed and current stay
  // empty.
  EXPECT_EQ(read_body<AnswerReq>(R"(["q1",2])"), (AnswerReq{"q1", 2, std::nullopt, std::nullopt}));
  // Unknown members such as from are ignored rather than rejected.
  EXPECT_EQ(read_body<GotoReq>(R"({"index":4,"from":"nav"})").index, 4);
  // Integer members reject a float even when its value is whole, so 1.0 fails where 4 reads.
  EXPECT_THROW(read_body<GotoReq>(R"({"index":1.0})"), ReadError);
  // The optional current is checked the same way: 1.5 is a ReadError, not a rounded value.
  EXPECT_THROW(read_body<AnswerReq>(R"({"questionId":"q1","current":1.5})"), ReadError);
}

// ExamConfig writes its members in declaration order and writes an absent year as null instead of
// dropping it.
TEST(ExamConfigForm, WritesAndReadsBack) {
  ExamConfig cfg{"me", ExamKind::jamb, {"English Language", "Physics"}, std::nullopt, true};
  std::string text = to_text(cfg);
  EXPECT_EQ(
      text,
      R"({"surface":"me","exam":"jamb","subjects":["English Language","Physics"],"year":null,"withTheory":true})");
  EXPECT_EQ(from_text<ExamConfig>(text), cfg);
  // The desktop's `config` argument arrives as a parsed value.
  EXPECT_EQ(from_value<ExamConfig>(parse(text)), cfg);
  EXPECT_EQ(exam_kind_text(ExamKind::ai), "ai");
}

TEST(AccountRecords, MeFromTheCloudAccount) {
  // Runs once with no email member and once with an explicit null; both must give a Me whose email
  // writes as null.
  for (const char* email : {"", R"(,"email":null)"}) {
    auto student = from_value<StudentDto>(parse(
        std::string(R"({"id":"s1","userName":"ada","firstName":"Ada","lastName":"Obi")") + email + "}"));
    Me me = me_from_student(student);
    std::string text = to_text(me);
    EXPECT_EQ(text, R"({"id":"s1","username":"ada","firstName":"Ada","lastName":"Obi","email":null})");
    // Reading the written text back keeps email empty, so a null survives the round trip.
    EXPECT_FALSE(from_text<Me>(text).email);
  }
  auto student = from_value<StudentDto>(
      parse(R"({"id":"s1","userName":"ada","firstName":"Ada","lastName":"Obi","email":"a@b.ng"})"));
  EXPECT_EQ(me_from_student(student), (Me{"s1", "ada", "Ada", "Obi", "a@b.ng"}));
  // The cloud spells the member userName while Me writes username, so a StudentDto keyed username
  // fails and the message names the cloud spelling.
  try {
    from_value<StudentDto>(parse(R"({"id":"s1","username":"ada","firstName":"Ada","lastName":"Obi"})"));
    FAIL();
  } catch (const ReadError& e) {
    EXPECT_EQ(e.display(), "missing field `userName`");
  }
}

// Unknown members such as role are read past and not written back.
TEST(AccountRecords, MeWithExtraMembersReadsAndDropsThem) {
  Me me = from_text<Me>(
      R"({"id":"s1","username":"ada","firstName":"Ada","lastName":"Obi","email":null,"role":"x"})");
  EXPECT_EQ(to_text(me), R"({"id":"s1","username":"ada","firstName":"Ada","lastName":"Obi","email":null})");
}

TEST(AccountRecords, AuthKeepsItsTokenOutOfPrints) {
  const std::string token = "tok-7f3a9c1e55d2";
  Auth auth =
      from_value<Auth>(parse(R"({"token":")" + token +
                             R"(","student":{"id":"s1","userName":"ada","firstName":"A","lastName":"O"}})"));
  EXPECT_EQ(auth.token.expose(), token);
  std::ostringstream os;
  os << auth;
  // The stream form names the student only by id.
  EXPECT_EQ(os.str(), "Auth{token: [redacted], student: s1}");
  EXPECT_EQ(fmt::format("{}", auth.token), "[redacted]");
  EXPECT_EQ(::testing::PrintToString(auth).find(token), std::string::npos);

  SignInReq req = read_body<SignInReq>(R"({"username":"ada","pin":"4821"})");
  // force is optional and defaults to false.
  EXPECT_FALSE(req.force);
  EXPECT_EQ(req.pin.expose(), "4821");
  EXPECT_EQ(::testing::PrintToString(req).find("4821"), std::string::npos);

  // A missing token and a student without lastName must both fail, so required members are checked
  // inside the nested object too.
  for (const char* bad : {R"({"student":{"id":"s1","userName":"a","firstName":"A","lastName":"O"}})",
                          R"({"token":"t","student":{"id":"s1","userName":"a","firstName":"A"}})"}) {
    EXPECT_THROW(from_value<Auth>(parse(bad)), ReadError) << bad;
  }
}

TEST(AccountRecords, UsernameCheckGoesOnWithNulls) {
  auto check =
      from_value<UsernameCheckDto>(parse(R"({"hasActiveSeat":false,"exists":true,"available":false})"));
  // Members here come out in name order, and writing directly or through to_value gives the same
  // text.
  const char* expected =
      R"({"available":false,"exists":true,"fullName":null,"hasActiveSeat":false,"problem":null})";
  EXPECT_EQ(to_text(check), expected);
  EXPECT_EQ(to_text(json_form::to_value(check)), expected);
}

}  // namespace
}  // namespace vellix::records
