#include "exam/choice.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/scripted_random.hpp"

namespace vellix::exam {
namespace {

using testing::ScriptedRandom;
using Ids = std::vector<std::string>;

// With every draw 0, each swap is with position 0, so a shuffle moves the
// first question to the back and keeps the others in order. The expected
// orders below follow from that.

QuestionRecord q(std::string id, std::string year = "2020", std::string kind = "obj", bool ai = false) {
  return QuestionRecord{
      .id = std::move(id), .kind = std::move(kind), .examYear = std::move(year), .isAi = ai};
}

// prefix + n for n in [from, to).
Ids range(const std::string& prefix, int from, int to) {
  Ids out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

Ids cat(std::initializer_list<Ids> parts) {
  Ids out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<QuestionRecord> questions(const Ids& ids, std::string year = "2020", std::string kind = "obj",
                                      bool ai = false) {
  std::vector<QuestionRecord> out;
  for (const auto& id : ids) out.push_back(q(id, year, kind, ai));
  return out;
}

std::vector<QuestionRecord> join(std::initializer_list<std::vector<QuestionRecord>> parts) {
  std::vector<QuestionRecord> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Ids ids_of(const std::vector<QuestionRecord>& list) {
  Ids out;
  for (const auto& x : list) out.push_back(x.id);
  return out;
}

struct Choice {
  ExamKind kind;
  std::string subject;
  std::optional<std::string> year;
  bool withTheory;
};

Ids choose(const Choice& c, const std::vector<QuestionRecord>& pack, std::size_t* draws = nullptr) {
  ScriptedRandom zeros;
  auto out = ids_of(select_questions(c.kind, c.subject, c.year, c.withTheory, pack, zeros));
  if (draws) *draws = zeros.calls();
  return out;
}

TEST(QuestionChoice, JambTakesUpToItsCountOfObjectiveQuestions) {
  auto big = join({questions(range("q", 0, 300)), questions(range("t", 0, 5), "2020", "theory")});
  std::size_t draws = 0;
  EXPECT_EQ(choose({ExamKind::jamb, "English Language", std::nullopt, true}, big, &draws), range("q", 1, 61));
  EXPECT_EQ(draws, 299u);  // one draw per step over the 300 objective questions
  EXPECT_EQ(choose({ExamKind::jamb, "Physics", std::nullopt, false}, big), range("q", 1, 41));
  EXPECT_EQ(choose({ExamKind::jamb, "English Language", std::nullopt, false}, questions(range("q", 0, 45))),
            cat({range("q", 1, 45), {"q0"}}));
  EXPECT_TRUE(choose({ExamKind::jamb, "Physics", std::nullopt, false}, {}).empty());
}

TEST(QuestionChoice, AYearShortOfQuestionsIsFilledFromOtherYears) {
  // Pack order mixes the years: o0 y0 o1 y1 o2 y2 o3 o4 .. o49.
  std::vector<QuestionRecord> pack;
  for (int i = 0; i < 50; ++i) {
    pack.push_back(q("o" + std::to_string(i), "2019"));
    if (i < 3) pack.push_back(q("y" + std::to_string(i), "2021"));
  }
  pack.push_back(q("blank", " 2021"));  // another year: the text differs

  struct Case {
    std::string name;
    Choice choice;
    Ids expected;
  } cases[] = {
      // The year's questions first (shuffled), then other years (shuffled).
      {"jamb short year",
       {ExamKind::jamb, "Physics", "2021", false},
       cat({{"y1", "y2", "y0"}, range("o", 1, 38)})},
      {"waec short year",
       {ExamKind::waec, "Physics", "2021", false},
       cat({{"y1", "y2", "y0"}, range("o", 1, 48)})},
      // A year with no question at all: N questions of other years.
      {"no such year",
       {ExamKind::jamb, "Physics", "1999", false},
       cat({{"y0", "o1", "y1", "o2", "y2"}, range("o", 3, 38)})},
  };
  for (const auto& c : cases) EXPECT_EQ(choose(c.choice, pack), c.expected) << c.name;

  // Year text matches byte for byte.
  auto blank = choose({ExamKind::jamb, "Physics", " 2021", false}, pack);
  EXPECT_EQ(blank.front(), "blank");
  EXPECT_EQ(blank.size(), 40u);
}

TEST(QuestionChoice, WaecTheory) {
  auto objective = questions(range("o", 0, 60), "2019");
  auto theory19 = std::vector<QuestionRecord>{q("t0", "2019", "theory"), q("t1", "2018", "theory"),
                                              q("t2", "2019", "theory")};
  auto theory_many = questions(range("t", 0, 12), "2018", "theory");

  // The objective part is always the same 50 here; the cases differ in the
  // theory questions that follow it.
  struct Case {
    std::string name;
    Choice choice;
    std::vector<QuestionRecord> pack;
    Ids theory;
  } cases[] = {
      // The year's theory questions in pack order, not shuffled, not capped.
      {"theory of the year",
       {ExamKind::waec, "Biology", "2019", true},
       join({theory19, objective}),
       {"t0", "t2"}},
      // No theory of the year: 6 at random, 10 for mathematics subjects.
      {"fallback six",
       {ExamKind::waec, "Biology", "2030", true},
       join({objective, theory_many}),
       range("t", 1, 7)},
      {"fallback ten",
       {ExamKind::waec, "Mathematics", "2030", true},
       join({objective, theory_many}),
       range("t", 1, 11)},
      {"fallback ten, further",
       {ExamKind::waec, "further mathematics", "2030", true},
       join({objective, theory_many}),
       range("t", 1, 11)},
      {"fallback, few",
       {ExamKind::waec, "Mathematics", "2030", true},
       join({objective, theory19}),
       {"t1", "t2", "t0"}},
      // No year: every theory question, in pack order.
      {"no year",
       {ExamKind::waec, "Biology", std::nullopt, true},
       join({theory19, objective}),
       {"t0", "t1", "t2"}},
      {"without theory", {ExamKind::waec, "Biology", "2019", false}, join({theory19, objective}), {}},
      {"pack without theory", {ExamKind::waec, "Biology", "2030", true}, objective, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose(c.choice, c.pack), cat({range("o", 1, 51), c.theory})) << c.name;
}

TEST(QuestionChoice, AiEnglishMixesPredictedQuestionsAndTopsUp) {
  auto flagged = questions(range("a", 0, 30), "2027", "obj", true);
  auto predicted = questions(range("b", 0, 10), "2027");
  auto others = questions(range("c", 0, 160), "2020");
  auto pack = join({others, predicted, flagged, questions(range("t", 0, 5), "2027", "theory", true)});

  // A and B shuffled and kept, C (the rest) shuffled and cut to fill 60,
  // then the whole list shuffled once more.
  Ids expected = cat({range("a", 2, 30), {"a0"}, range("b", 1, 10), {"b0"}, range("c", 1, 21), {"a1"}});
  for (auto year : {std::optional<std::string>(), std::optional<std::string>("2019")}) {
    for (bool theory : {false, true}) {
      EXPECT_EQ(choose({ExamKind::ai, "English Language", year, theory}, pack), expected);
    }
  }

  // Enough of both: 45 flagged and 15 predicted, nothing else, no repeats.
  auto full = join({questions(range("a", 0, 50), "2027", "obj", true), questions(range("b", 0, 20), "2027"),
                    questions(range("c", 0, 20), "2020")});
  Ids chosen = choose({ExamKind::ai, "English Language", std::nullopt, false}, full);
  ASSERT_EQ(chosen.size(), 60u);
  EXPECT_EQ(std::set<std::string>(chosen.begin(), chosen.end()).size(), 60u);
  int a = 0, b = 0, c = 0;
  for (const auto& id : chosen) ++(id[0] == 'a' ? a : id[0] == 'b' ? b : c);
  EXPECT_EQ(a, 45);
  EXPECT_EQ(b, 15);
  EXPECT_EQ(c, 0);

  // Too few questions in all: every objective question, once.
  auto few = join({questions({"a0"}, "2027", "obj", true), questions({"b0"}, "2027"), questions({"c0"})});
  Ids small = choose({ExamKind::ai, "English Language", std::nullopt, false}, few);
  EXPECT_EQ(std::set<std::string>(small.begin(), small.end()), (std::set<std::string>{"a0", "b0", "c0"}));
}

TEST(QuestionChoice, AiOtherSubjectsPreferFlaggedQuestions) {
  auto plain = questions(range("p", 0, 100));
  auto flagged = questions(range("f", 0, 12), "2027", "obj", true);
  struct Case {
    std::string name;
    std::vector<QuestionRecord> pack;
    Ids expected;
  } cases[] = {
      {"none flagged: all objective questions", plain, range("p", 1, 41)},
      {"flagged only", join({plain, flagged}), cat({range("f", 1, 12), {"f0"}})},
      {"flagged theory does not count", join({plain, questions({"ft"}, "2027", "theory", true)}),
       range("p", 1, 41)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose({ExamKind::ai, "Chemistry", "2019", true}, c.pack), c.expected) << c.name;
  }
}

TEST(QuestionChoice, ShuffleDrawsLittleEndianAndTakesTheRemainder) {
  struct Case {
    std::string name;
    Ids list;
    std::vector<std::vector<std::uint8_t>> draws;  // 8 bytes each
    Ids expected;
  } cases[] = {
      {"even draw swaps", {"a", "b"}, {{2, 0, 0, 0, 0, 0, 0, 0}}, {"b", "a"}},
      {"odd draw keeps", {"a", "b"}, {{3, 0, 0, 0, 0, 0, 0, 0}}, {"a", "b"}},
      // Little-endian: the first byte is the lowest.
      {"low byte odd", {"a", "b"}, {{1, 0, 0, 0, 0, 0, 0, 0x80}}, {"a", "b"}},
      {"high byte only", {"a", "b"}, {{0, 0, 0, 0, 0, 0, 0, 1}}, {"b", "a"}},
      // From the end: i = 2 with r = 5 (j = 2), then i = 1 with r = 0 (j = 0).
      {"three, 5 then 0",
       {"a", "b", "c"},
       {{5, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}},
       {"b", "a", "c"}},
      // i = 2 with r = 4 (j = 1), then i = 1 with r = 1 (j = 1).
      {"three, 4 then 1",
       {"a", "b", "c"},
       {{4, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
       {"a", "c", "b"}},
      {"one", {"a"}, {}, {"a"}},
      {"none", {}, {}, {}},
  };
  for (const auto& c : cases) {
    ScriptedRandom rng;
    for (const auto& d : c.draws) {
      for (auto b : d) rng.push_bytes({b});
    }
    auto list = questions(c.list);
    shuffle_questions(list, rng);
    EXPECT_EQ(ids_of(list), c.expected) << c.name;
    EXPECT_EQ(rng.calls(), c.draws.size()) << c.name;
  }
  ScriptedRandom rng;
  auto sixty = questions(range("q", 0, 60));
  shuffle_questions(sixty, rng);
  EXPECT_EQ(rng.calls(), 59u);
}

TEST(QuestionChoice, PickForYearAlone) {
  auto list = join({questions({"x0", "x1"}, "2020"), questions({"y0", "y1", "y2"}, "2021")});
  ScriptedRandom rng;
  EXPECT_EQ(ids_of(pick_for_year(list, "2021", 2, rng)), (Ids{"y1", "y2"}));
  EXPECT_EQ(ids_of(pick_for_year(list, "2021", 10, rng)), (Ids{"y1", "y2", "y0", "x1", "x0"}));
  EXPECT_EQ(ids_of(pick_for_year(list, std::nullopt, 10, rng)), (Ids{"x1", "y0", "y1", "y2", "x0"}));
  EXPECT_TRUE(pick_for_year(list, "2021", 0, rng).empty());
}

}  // namespace
}  // namespace vellix::exam
