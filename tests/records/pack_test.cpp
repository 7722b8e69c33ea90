// Pack records: the cloud's pack, the sealed question body, the pack list.
#include "records/pack.hpp"

#include <gtest/gtest.h>

#include "records/json_form.hpp"
#include "records/value_error.hpp"

namespace vellix::records {
namespace {

using testing::value_error;

using json_form::from_text;
using json_form::from_value;
using json_form::parse;
using json_form::ReadError;
using json_form::to_text;

// One full cloud question, reused by two tests. It has an unknown "extra" member, a null
// explanation, and leading spaces in an option and in the image URL, so changing it changes the
// expectations in both tests.
const char* const kQuestion =
    R"({"id":"q1","question":"Capital of Nigeria?","options":["A. Lagos"," B) Abuja"],"answer":"B",)"
    R"("explanation":null,"examType":"jamb","examSubject":"Geography","examYear":"2019",)"
    R"("questionType":"obj","imageUrl":" https://img.example/q1.png","isAI":true,"extra":{"x":[1]}})";

TEST(PackRecords, PackAndQuestionsRead) {
  // The pack is read through a generic value and then from_value. That is why the error texts
  // below carry no line or column, unlike the Body errors read straight from text.
  PackDto pack = from_value<PackDto>(parse(
      std::string(R"({"packId":"jamb:Geography","exam":"jamb","subject":"Geography","version":"3",)") +
      R"("years":"2010-2023","questions":[)" + kQuestion +
      R"(,{"id":"q2","question":"Explain erosion.","examType":"waec","examSubject":"Geography",)"
      R"("examYear":"2020","questionType":"theory"}]})"));
  EXPECT_EQ(pack.packId, "jamb:Geography");
  ASSERT_EQ(pack.questions.size(), 2u);
  // Fields in order: id, question, options, answer, explanation, examType, examSubject, examYear,
  // questionType, imageUrl, isAI. The "extra" member is dropped, and spaces are kept exactly as
  // given.
  EXPECT_EQ(pack.questions[0],
            (PackQuestionDto{"q1", "Capital of Nigeria?", {"A. Lagos", " B) Abuja"}, "B", std::nullopt, "jamb",
                             "Geography", "2019", "obj", " https://img.example/q1.png", true}));
  // Without options and isAI: no options, not AI.
  EXPECT_TRUE(pack.questions[1].options.empty());
  EXPECT_FALSE(pack.questions[1].isAI);
  EXPECT_FALSE(pack.questions[1].answer);

  // Each case pairs a pack text with its expected message. The last case shows that version must
  // be a string even when it looks numeric.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"packId":"p","exam":"jamb","subject":"s","version":"1","questions":[]})", "missing field `years`"},
      {R"({"packId":"p","exam":"jamb","subject":"s","version":"1","years":"y","questions":[{"id":"q",)"
       R"("question":"?","examType":"jamb","examSubject":"s","questionType":"obj"}]})",
       "missing field `examYear`"},
      {R"({"packId":"p","exam":"jamb","subject":"s","version":1,"years":"y","questions":[]})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(value_error<PackDto>(text), error) << text;
}

TEST(PackRecords, QuestionArrayForm) {
  // Ten values: isAI takes its default. Nine: imageUrl has no default.
  const char* ten = R"(["q","?",[],null,null,"jamb","Physics","2001","obj",null])";
  // The array form is positional. Here a null at index 9 gives imageUrl, and isAI, the missing
  // eleventh value, takes its default.
  EXPECT_EQ(from_value<PackQuestionDto>(parse(ten)).examYear, "2001");
  EXPECT_EQ(value_error<PackQuestionDto>(R"(["q","?",[],null,null,"jamb","Physics","2001","obj"])"),
            "invalid length 9, expected struct PackQuestionDto with 11 elements");
}

TEST(PackRecords, StoredQuestionFromTheCloudQuestion) {
  // Wrapping in brackets shows which strings pass through the cleaner. The options do; the
  // question, answer and image URL come out unchanged.
  auto clean = [](std::string_view s) { return "[" + std::string(s) + "]"; };
  PackQuestionDto q = from_value<PackQuestionDto>(parse(kQuestion));
  Body body = body_from_question(q, clean);
  EXPECT_EQ(to_text(body),
            R"({"question":"Capital of Nigeria?","options":["[A. Lagos]","[ B) Abuja]"],"answer":"B",)"
            R"("explanation":null,"image_url":" https://img.example/q1.png"})");
  EXPECT_EQ(from_text<Body>(to_text(body)), body);

  struct UrlCase {
    std::optional<std::string> given;
    std::optional<std::string> kept;
  };
  // Absent, empty or blank-only URLs become none; the blank-only case includes a no-break space.
  // Any other URL is kept byte for byte, including its surrounding spaces.
  const UrlCase urls[] = {{std::nullopt, std::nullopt},
                          {"", std::nullopt},
                          {" \t\u00a0\n", std::nullopt},
                          {" https://a/b.png", " https://a/b.png"},
                          {"https://a/b.png ", "https://a/b.png "}};
  for (const auto& u : urls) EXPECT_EQ(picture_url(u.given), u.kept) << u.given.value_or("(none)");

  // The pack id and the third argument are stored as given.
  db::Question row = question_row_from_dto(q, "jamb:Geography", {1, 2, 3});
  EXPECT_EQ(row, (db::Question{"q1", "jamb:Geography", "Geography", "jamb", "2019", "obj", true, {1, 2, 3},
                               std::nullopt}));
  // Only the exact spelling "theory" gives theory. A change of case or an added space falls back
  // to obj.
  for (auto [type, kind] : {std::pair{"theory", "theory"}, {"Theory", "obj"}, {"obj", "obj"}, {"", "obj"},
                            {" theory", "obj"}})
    EXPECT_EQ(question_kind(type), kind) << type;
}

TEST(PackRecords, BodyReadsBack) {
  // A bare body still writes all five members, with nulls for the absent ones.
  Body bare{"Q", {}, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(to_text(bare), R"({"question":"Q","options":[],"answer":null,"explanation":null,"image_url":null})");
  EXPECT_EQ(from_text<Body>(to_text(bare)), bare);
  EXPECT_EQ(from_text<Body>(R"(["Q",["a"],null,null,null])").options, std::vector<std::string>{"a"});
  // The object form requires question and options. "imageUrl" is not the body's "image_url"
  // member, so it is ignored and the read succeeds.
  for (auto [text, error] :
       {std::pair{R"({"question":"Q"})", "missing field `options` at line 1 column 16"},
        {R"({"options":[]})", "missing field `question` at line 1 column 14"},
        {R"(["Q",["a"]])", "invalid length 2, expected struct Body with 5 elements at line 1 column 11"},
        {R"({"question":"Q","options":[],"imageUrl":"x"})", "(read)"}}) {
    // Starting from "(read)" lets a successful read be compared like an error.
    std::string got = "(read)";
    try {
      from_text<Body>(text);
    } catch (const ReadError& e) {
      got = e.display();
    }
    EXPECT_EQ(got, error) << text;
  }
}

TEST(PackRecords, PackListLines) {
  // Sizes are in bytes: 1572864 bytes is exactly 1.5 MiB.
  db::Pack downloaded{"jamb:Physics", "jamb", "Physics", "3", 120, "2010-2023", 1572864, std::vector<std::uint8_t>{1},
                      "2026-03-01T09:30:05.123Z", "3", 130, 2097152};
  PackRow row = pack_view(downloaded);
  EXPECT_EQ(to_text(row),
            R"({"id":"jamb:Physics","exam":"jamb","subject":"Physics","years":"2010-2023","questions":120,)"
            R"("sizeMb":1.5,"status":"ready"})");

  // With no later version known, the pack stays ready.
  downloaded.latestVersion = std::nullopt;
  EXPECT_EQ(pack_status(downloaded), "ready");
  downloaded.latestVersion = "4";
  row = pack_view(downloaded);
  EXPECT_EQ(row.status, "update");
  EXPECT_EQ(row.questions, 120);  // the downloaded count and size, not the catalogue's
  EXPECT_EQ(row.sizeMb, 1.5);

  // A catalogue-only pack has an empty version and no data, so it shows download. It takes its
  // count and size from the latest values: 262144 bytes is 0.25 MiB, shown as 0.3.
  db::Pack catalogue{"waec:Biology", "waec", "Biology", "", 0, "2015-2022", 0, std::nullopt, std::nullopt, "2", 80,
                     262144};
  EXPECT_EQ(to_text(pack_view(catalogue)),
            R"({"id":"waec:Biology","exam":"waec","subject":"Biology","years":"2015-2022","questions":80,)"
            R"("sizeMb":0.3,"status":"download"})");
  // Without latest values, the stored 0 count and 0 size are shown.
  catalogue.latestCount = std::nullopt;
  catalogue.latestSize = std::nullopt;
  catalogue.exam = "WAEC";  // no exam kind: shown as jamb
  EXPECT_EQ(to_text(pack_view(catalogue)),
            R"({"id":"waec:Biology","exam":"jamb","subject":"Biology","years":"2015-2022","questions":0,)"
            R"("sizeMb":0.0,"status":"download"})");

  // Bytes are divided by 1048576 and rounded to one decimal. 52428 bytes is just under 0.05 and
  // gives 0.0; 52429 is just over and gives 0.1.
  const std::pair<std::int64_t, double> sizes[] = {
      {1572864, 1.5}, {262144, 0.3}, {0, 0.0}, {2097152, 2.0}, {52428, 0.0}, {52429, 0.1}, {104857600, 100.0}};
  for (auto [bytes, mb] : sizes) EXPECT_EQ(pack_size_mb(bytes), mb) << bytes;
}

}  // namespace
}  // namespace vellix::records
