/*
 * Tests SessionQuestions, which resolves a session's stored id list against the open packs of its
 * subjects, and ensure_pack_questions, which reads a session's config and id JSON and opens those
 * packs through the App. It also checks question_view, the record a candidate is shown, and
 * holds_formula, which finds typeset formulas in question text and options.
 */
#include "exam/questions.hpp"

#include <gtest/gtest.h>

#include "records/session_view.hpp"
#include "support/pack_store.hpp"

namespace vellix::exam {
namespace {

using testing::TestPack;
using testing::TestQuestion;
using Ids = std::vector<std::string>;

Ids ids_of(const SessionQuestions& qs) {
  Ids out;
  for (const QuestionRecord& q : qs) out.push_back(q.id);
  return out;
}

// Only id and text are set; the pack is shared and const, as the cache hands it out.
OpenPackPtr pack_of(std::vector<std::pair<std::string, std::string>> id_text) {
  std::vector<QuestionRecord> list;
  for (auto& [id, text] : id_text) list.push_back(QuestionRecord{.id = id, .text = text});
  return std::make_shared<const OpenPack>(std::move(list));
}

TEST(SessionQuestions, FollowsTheIdListThroughThePacks) {
  auto english = pack_of({{"e1", "E1"}, {"e2", "E2"}, {"dup", "from English"}});
  auto physics = pack_of({{"p1", "P1"}, {"dup", "from Physics"}});
  // Positional fields: surface, exam kind, subjects, year, with-theory. The packs passed below
  // line up with these subjects.
  records::ExamConfig config{
      "me", ExamKind::jamb, {"English Language", "Chemistry", "Physics"}, std::nullopt, false};
  Ids ids = {"p1", "gone", "e2", "dup", "e1", "p1", "dup"};
  // Chemistry did not open (null); the later pack wins a shared id; an id
  // listed twice gives its question once; an unknown id is left out.
  SessionQuestions qs(config, ids, {english, nullptr, physics});

  // Order follows the id list; "gone" and the second p1 and dup are dropped.
  EXPECT_EQ(ids_of(qs), (Ids{"p1", "e2", "dup", "e1"}));
  EXPECT_EQ(qs[2].text, "from Physics");
  EXPECT_EQ(&qs[0], physics->find("p1"));  // a reference into the shared pack, not a copy
  EXPECT_EQ(qs.find("dup"), physics->find("dup"));
  EXPECT_EQ(qs.find("gone"), nullptr);
  // has_id answers from the id list, so "gone" is there though it resolved to nothing.
  EXPECT_TRUE(qs.has_id("gone"));
  EXPECT_FALSE(qs.has_id("e3"));
  EXPECT_EQ(qs.config(), config);
  EXPECT_EQ(qs.ids(), ids);
  // copy() gives the records by value in resolved order, so index 3 is e1.
  EXPECT_EQ(qs.copy().at(3), *english->find("e1"));

  // The records stay valid without any other holder of the packs.
  english.reset();
  physics.reset();
  SessionQuestions moved = std::move(qs);
  EXPECT_EQ(moved.find("e1")->text, "E1");
}

class EnsureQuestionsTest : public testing::PackStoreFixture {
 protected:
  void SetUp() override {
    store_pack({.subject = "English Language", .questions = {{.id = "e1"}, {.id = "e2"}, {.id = "e3"}}});
    store_pack({.subject = "Physics", .questions = {{.id = "p1"}, {.id = "p2"}}});
  }

  // Only the id and the two JSON columns are filled; nothing else is read here.
  db::Session session(std::string config, std::string ids) {
    db::Session s;
    s.id = "s1";
    s.configJson = std::move(config);
    s.questionIdsJson = std::move(ids);
    return s;
  }

  // Physics is listed before English, yet results follow the stored id list.
  static constexpr const char* kConfig =
      R"({"surface":"me","exam":"jamb","subjects":["Physics","English Language"],"year":null,"withTheory":false})";
  static constexpr const char* kIds = R"(["e2","p1","e1","p2","e3"])";
};

TEST_F(EnsureQuestionsTest, GivesTheStoredOrderAndSkipsPacksThatDoNotOpen) {
  EXPECT_EQ(ids_of(run(ensure_pack_questions(session(kConfig, kIds), app))),
            (Ids{"e2", "p1", "e1", "p2", "e3"}));

  // A removed pack leaves its subject out; so does one that does not open.
  exec("DELETE FROM Pack WHERE id = 'jamb:Physics'");
  // Without the forget the cached pack would still serve Physics.
  app->forget_open_pack("jamb:Physics");
  EXPECT_EQ(ids_of(run(ensure_pack_questions(session(kConfig, kIds), app))), (Ids{"e2", "e1", "e3"}));
  // A key for another device fails the open, and Physics is again left out with no error.
  store_pack({.subject = "Physics", .questions = {{.id = "p1"}}, .key = TestPack::Key::foreign});
  EXPECT_EQ(ids_of(run(ensure_pack_questions(session(kConfig, kIds), app))), (Ids{"e2", "e1", "e3"}));
}

TEST_F(EnsureQuestionsTest, UnreadableColumnsFailWithTheReadersError) {
  // The expected message is what the records readers throw for the same input, so no text is
  // written out by hand.
  auto reader_error = [](auto read) {
    try {
      read();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("<no error>");
  };
  struct Case {
    std::string config, ids, expected;
  } cases[] = {
      {"{}", kIds, reader_error([] { records::read_config("{}"); })},
      {kConfig, R"(["a",1])", reader_error([] { records::read_question_ids(R"(["a",1])"); })},
      {"not json", "not json", reader_error([] { records::read_config("not json"); })},
  };
  for (const auto& c : cases) {
    // Guards that each input really fails.
    ASSERT_NE(c.expected, "<no error>");
    EXPECT_EQ(error_of(ensure_pack_questions(session(c.config, c.ids), app)), c.expected) << c.config;
  }
}

TEST(QuestionViewOf, CopiesWhatTheCandidateSees) {
  QuestionRecord q{.id = "q1",
                   .subject = "Physics",
                   .kind = "obj",
                   .examYear = "2020",
                   .text = "What?",
                   .options = {"a", "b"},
                   .answer = "A",
                   .explanation = "Because",
                   .imageUrl = "https://x.org/p.png",
                   .isAi = true};
  // examYear, answer, explanation and isAi stay out of the view; an unset imageUrl becomes null.
  records::QuestionView v = question_view(q);
  EXPECT_EQ(json_form::to_text(v),
            R"({"id":"q1","subject":"Physics","kind":"obj","text":"What?","options":["a","b"],)"
            R"("imageUrl":"https://x.org/p.png"})");
  v.imageUrl.reset();
  v.options.clear();
  EXPECT_EQ(json_form::to_text(v),
            R"({"id":"q1","subject":"Physics","kind":"obj","text":"What?","options":[],"imageUrl":null})");
}

// The formulas the pages typeset, found by the same rules.
TEST(HoldsFormula, FindsWhatThePagesTypeset) {
  struct Case {
    const char* text;
    bool formula;
  } cases[] = {
      {"What is \\(x^2\\) when x = 3?", true},
      {"Which decimal is $$\\frac{1}{2}$$?", true},
      {"\\[ a + b \\]", true},
      {"A pen costs $5 and a ruler $3.", false},  // single dollars are prices
      {"An opener alone: \\( x^2", false},
      {"An empty pair \\(  \\) and $$\u3000$$", false},
      {"\\(\\) then \\(y\\)", true},  // an empty pair is skipped, the next one counts
      {"\\( a $$ b \\)", true},       // the first opener takes the text to its own closer
      {"", false},
  };
  // Single dollars, an opener without a closer and pairs holding only white space are not
  // formulas.
  for (const auto& c : cases) EXPECT_EQ(holds_formula(c.text), c.formula) << c.text;

  QuestionRecord q{.id = "q1", .text = "Which is bigger?", .options = {"2", "3"}};
  EXPECT_FALSE(holds_formula(q));
  q.options.push_back("\\(x^3\\)");
  // The record form looks at the options as well as the text.
  EXPECT_TRUE(holds_formula(q));
}

}  // namespace
}  // namespace vellix::exam
