/*
 * Tests the exam commands against a stored pack fixture: exam_question turns a stored session and
 * a pack question into what a candidate is shown, and exam_catalogue lists the downloaded packs'
 * subjects and years. SetUp stores two packs and two sessions, one running and one submitted, and
 * writes one picture file so that one image address counts as fetched. Each test reads results
 * through run or error_of. Later steps damage the store, by deleting a pack row or dropping
 * tables, to check that each failure becomes the command's error text.
 */
#include "commands/exam_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "exam/open_pack.hpp"
#include "records/json_form.hpp"
#include "records/session_view.hpp"
#include "support/pack_store.hpp"

namespace vellix::commands {
namespace {

using testing::TestPack;

// Both subjects, no year and no theory; the sessions below take their question ids from both
// packs.
constexpr const char* kConfig =
    R"({"surface":"me","exam":"jamb","subjects":["English Language","Physics"],"year":null,"withTheory":false})";

class ExamCommandsTest : public testing::PackStoreFixture {
 protected:
  void SetUp() override {
    // e2's picture is fetched in SetUp and e3's is not, so the two show the two ways an image
    // address is given.
    store_pack({.subject = "English Language",
                .questions = {{.id = "e1"},
                              {.id = "e2", .imageUrl = std::string(kFetched)},
                              {.id = "e3", .imageUrl = std::string(kNotFetched)}}});
    store_pack({.subject = "Physics", .questions = {{.id = "p1"}}});
    // The running session mixes both subjects. The submitted one holds only e1 and p1, so e2 is
    // not in it.
    store_session("running", kConfig, R"(["e1","p1","e2","e3"])");
    store_session("done", kConfig, R"(["e1","p1"])", "submitted");
    std::filesystem::create_directories(app->pictures_dir);
    // Creates the file that picture_file_name gives for kFetched; no file is made for kNotFetched.
    std::ofstream(app->pictures_dir / exam::picture_file_name(kFetched)) << "png";
  }

  // Runs exam_question to completion and returns its view; failures are read with error_of
  // instead.
  records::QuestionView question(std::string session, std::string id) {
    return run(exam_question(app, std::move(session), std::move(id)));
  }

  static constexpr std::string_view kFetched = "https://cdn.example.org/q/photo.PNG";
  static constexpr std::string_view kNotFetched = "https://cdn.example.org/q/other.png";
};

TEST_F(ExamCommandsTest, QuestionAsTheCandidateSeesIt) {
  EXPECT_EQ(json_form::to_text(question("running", "e1")),
            R"({"id":"e1","subject":"English Language","kind":"obj","text":"Question e1 v1",)"
            R"("options":["one","two","three","four"],"imageUrl":null})");
  // A fetched picture comes from the learner server on the loopback address;
  // one never fetched keeps its address.
  EXPECT_EQ(question("running", "e2").imageUrl, "http://127.0.0.1:8081/assets/00d55a728a100ffa7fc840c7.png");
  EXPECT_EQ(question("running", "e3").imageUrl, std::string(kNotFetched));
  // A finished session's questions are shown too.
  EXPECT_EQ(question("done", "p1").text, "Question p1 v1");
}

// The cases run in the order the command checks things: the session is found, then its question
// ids are read, then the question is looked up in them, and only then is the config read. That is
// why bad-both shows the ids error and bad-config with e9 shows "not in this exam".
TEST_F(ExamCommandsTest, QuestionErrorsInTheirOrder) {
  store_session("bad-ids", kConfig, "[1]");
  store_session("bad-config", R"({"exam":"jamb"})", R"(["e1"])");
  store_session("bad-both", "{}", "{}");
  // Takes the error text straight from the record readers, so these cases track those readers'
  // messages rather than copying them.
  auto reader_error = [](auto read) {
    try {
      read();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  struct Case {
    std::string session, question, error;
  } cases[] = {
      {"nope", "e1", "Exam not found."},
      {"bad-ids", "e1", reader_error([] { records::read_question_ids("[1]"); })},
      {"bad-both", "e1", reader_error([] { records::read_question_ids("{}"); })},
      {"running", "e9", "That question is not in this exam."},
      {"done", "e2", "That question is not in this exam."},
      {"bad-config", "e9", "That question is not in this exam."},
      {"bad-config", "e1", reader_error([] { records::read_config(R"({"exam":"jamb"})"); })},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(exam_question(app, c.session, c.question)), c.error) << c.session << " " << c.question;
  }

  // The Physics pack removed: its question is in the exam but not here.
  exec("DELETE FROM Pack WHERE id = 'jamb:Physics'");
  app->forget_open_pack("jamb:Physics");
  EXPECT_EQ(error_of(exam_question(app, "running", "p1")), "Question not on this computer.");
  EXPECT_EQ(question("running", "e1").id, "e1");

  // A failing session read is the command's error.
  exec("DROP TABLE Session");
  // The store's own failure text passes through as the command's error.
  EXPECT_NE(error_of(exam_question(app, "running", "e1")).find("no such table: Session"), std::string::npos);
}

// Subjects are grouped by exam and sorted, and years are listed newest first as strings. The
// keyless "ai" pack adds no subject and sets aiExamYear; the Biology range ending at the largest
// int64 adds no years to the expected text.
TEST_F(ExamCommandsTest, CatalogueOfTheDownloadedPacks) {
  store_pack({.exam = "waec", .subject = "Physics", .years = "2019 to 2021"});
  store_pack({.exam = "waec", .subject = "Biology", .years = "1 to 9223372036854775807"});
  store_pack({.exam = "ai", .subject = "Chemistry", .years = "2027 to 2027", .key = TestPack::Key::none});
  EXPECT_EQ(json_form::to_text(run(exam_catalogue(app))),
            R"({"subjects":{"jamb":["English Language","Physics"],"waec":["Biology","Physics"]},)"
            R"("years":{"jamb":["2024","2023","2022","2021","2020","2019","2018","2017","2016","2015"],)"
            R"("waec":["2021","2020","2019"]},"aiExamYear":"2027"})");

  // Question is dropped before Pack, and the reported error names Pack.
  exec("DROP TABLE Question");
  exec("DROP TABLE Pack");
  EXPECT_NE(error_of(exam_catalogue(app)).find("no such table: Pack"), std::string::npos);
}

}  // namespace
}  // namespace vellix::commands
