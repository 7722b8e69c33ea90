/*
 * Checks how a pack's years text is split and read as whole numbers, when two of those numbers
 * make a range of paper years, and how exam_catalogue_of builds per-exam subject lists and
 * newest-first year lists from downloaded packs. Pieces that do not read as a number are dropped
 * one at a time. A range needs exactly two numbers, each from 1900 to 2100.
 */
#include "exam/catalogue.hpp"

#include <gtest/gtest.h>

#include "records/json_form.hpp"

namespace vellix::exam {
namespace {

using Years = std::vector<std::string>;

db::Pack pack(std::string exam, std::string subject, std::string years, bool downloaded = true) {
  db::Pack p;
  p.id = exam + ":" + subject;
  p.exam = std::move(exam);
  p.subject = std::move(subject);
  p.years = std::move(years);
  // Only packs with a download time count; the Chemistry pack below, built without one, adds
  // neither subjects nor years.
  if (downloaded) p.downloadedAt = "2026-03-01T09:00:00.000Z";
  return p;
}

TEST(YearList, PiecesThatReadAsWholeNumbers) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> numbers;
  } cases[] = {
      {"2015 to 2024", {2015, 2024}},
      {"\t2015  to  2024 ", {2015, 2024}},
      {"2015 to\t2024", {}},
      {"\u00a02019\u3000 to +2020", {2019, 2020}},
      {"-3 to +7", {-3, 7}},
      {"2015 to 2020 to 2024", {2015, 2020, 2024}},
      {"2015-2024", {}},
      {"2015 to ", {2015}},
      {"+-5 to -+5 to 1e3 to 20 19 to - to + to 0x10", {}},
      {"9223372036854775807 to -9223372036854775808", {INT64_MAX, INT64_MIN}},
      {"9223372036854775808 to 2020", {2020}},
      {"2015 TO 2024", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // The separator is a lowercase "to" with spaces around it. A tab beside it, a hyphen, or "TO"
    // leaves a single piece that is not a number. For example, "9223372036854775808 to 2020"
    // overflows in its first piece, so only 2020 is kept.
    auto pieces = split_years(c.text);
    EXPECT_EQ(parse_year_list(pieces), c.numbers) << c.text;
  }
}

TEST(YearList, OnlyTwoPaperYearsMakeARange) {
  using Range = std::optional<std::pair<std::int64_t, std::int64_t>>;
  struct Case {
    std::string text;
    Range range;
  } cases[] = {
      {"2015 to 2024", std::pair<std::int64_t, std::int64_t>{2015, 2024}},
      {"2024 to 2015", std::pair<std::int64_t, std::int64_t>{2024, 2015}},
      {"1900 to 2100", std::pair<std::int64_t, std::int64_t>{1900, 2100}},
      {"2019", std::nullopt},
      {"2015 to 2020 to 2024", std::nullopt},
      // Ranges reaching past the paper years, from the cloud or otherwise.
      {"1 to 9223372036854775807", std::nullopt},
      {"-9223372036854775808 to 2020", std::nullopt},
      {"2020 to 9223372036854775807", std::nullopt},
      {"1899 to 2000", std::nullopt},
      {"2000 to 2101", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(paper_year_range(c.text), c.range) << c.text;
}

TEST(Catalogue, SubjectsAndYearsOfDownloadedPacks) {
  // Even an empty catalogue carries aiExamYear "2027".
  EXPECT_EQ(json_form::to_text(exam_catalogue_of({})), R"({"subjects":{},"years":{},"aiExamYear":"2027"})");

  std::vector<db::Pack> packs = {
      pack("ai", "Physics", "2027 to 2027"),
      pack("jamb", "biology", "2019 to 2021"),
      pack("jamb", "Biology", "2020 to 2023"),
      pack("jamb", "Bio", "2019"),
      pack("jamb", "Art", "nothing here"),
      pack("jamb", "Chemistry", "2000 to 2030", false),  // not downloaded
      pack("waec", "Physics", "1 to 9223372036854775807"),
      pack("waec", "Biology", "2024 to 2015 to 2010"),
  };
  records::ExamCatalogue expected;
  // Subjects are kept distinct by exact text and sorted by byte order, so "Biology" and "biology"
  // both appear, upper case first.
  expected.subjects = {
      {"ai", {"Physics"}},
      {"jamb", {"Art", "Bio", "Biology", "biology"}},
      {"waec", {"Biology", "Physics"}},
  };
  // jamb's two ranges, 2019–2021 and 2020–2023, merge into 2023 down to 2019 with no repeats. A
  // single year, a text with three numbers, and an out-of-bounds range add no years, so waec gets
  // no entry at all.
  expected.years = {
      {"ai", {"2027"}},
      {"jamb", {"2023", "2022", "2021", "2020", "2019"}},
  };
  EXPECT_EQ(exam_catalogue_of(packs), expected);

  // A range that runs backwards creates the list and adds nothing to it.
  auto backwards = exam_catalogue_of({pack("waec", "Physics", "2024 to 2015")});
  // The backwards range passes paper_year_range, so it gives waec an entry, but counting down from
  // 2015 to 2024 adds no year.
  EXPECT_EQ(backwards.years, (std::map<std::string, Years>{{"waec", {}}}));
  auto ten = exam_catalogue_of({pack("jamb", "Physics", "2015 to 2024")});
  EXPECT_EQ(ten.years["jamb"],
            (Years{"2024", "2023", "2022", "2021", "2020", "2019", "2018", "2017", "2016", "2015"}));
}

TEST(Catalogue, HostileYearsCostNothing) {
  // A long years text from the cloud: linear work, no years.
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "1 to ";
  // The text has 100001 numbers, not two, so there is no range and no years; the subject is still
  // listed.
  auto catalogue = exam_catalogue_of({pack("jamb", "Physics", text + "9223372036854775807")});
  EXPECT_TRUE(catalogue.years.empty());
  EXPECT_EQ(catalogue.subjects["jamb"], (Years{"Physics"}));
}

}  // namespace
}  // namespace vellix::exam
