// Check-in records: the reply, the catalogue, and the uploads built from the store.
#include "records/check_in.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records/result.hpp"

namespace vellix::records {
namespace {

using json_form::Value;

// Runs the reply reader and returns the display text of any Error, or "(read)" when the payload
// reads, so each case compares one string.
std::string unexpected(const std::string& payload_text) {
  try {
    read_check_in_reply(Value::parse(payload_text));
    return "(read)";
  } catch (const Error& e) {
    return e.display();
  }
}

TEST(CheckInRecords, ReplyReadsWithDefaultsAndFailsWholeOnAnyBadPart) {
  // Only kind, usageAckSeq and usageChainOk are given; student and centre then read as absent and
  // the four lists as empty.
  auto bare = read_check_in_reply(Value::parse(R"({"kind":"centre","usageAckSeq":0,"usageChainOk":true})"));
  EXPECT_EQ(bare.kind, "centre");
  EXPECT_FALSE(bare.student || bare.centre);
  EXPECT_TRUE(bare.packs.empty() && bare.results.empty() && bare.theoryMarks.empty() && bare.otherResults.empty());
  EXPECT_EQ(bare.usageAckSeq, 0);

  // One payload that fills every part of the reply, including an optional reason given as null and
  // a mark that carries subjectScores.
  auto full = read_check_in_reply(Value::parse(R"({
    "kind":"personal","student":{"id":"s1","userName":"ada","firstName":"Ada","lastName":"Obi"},
    "packs":[{"packId":"jamb:Physics","exam":"jamb","subject":"Physics","version":"3","questions":120,
              "years":"2010-2020","sizeBytes":4096}],
    "results":[{"clientSessionId":"c1","serverSessionId":"s9"}],
    "theoryMarks":[{"clientSessionId":"c1","questionId":"q7","score":4.5,"reason":null,"isCorrect":false},
                   {"clientSessionId":"c1","questionId":"q8","score":6,"reason":"good","isCorrect":true,
                    "subjectScores":[{"subject":"Physics","score":72.5}]}],
    "usageAckSeq":12,"usageChainOk":false})"));
  ASSERT_TRUE(full.student);
  EXPECT_EQ(full.student->userName, "ada");
  ASSERT_EQ(full.packs.size(), 1u);
  // catalogue_entry turns a pack into a catalogue entry and keeps its question count of 120
  // unchanged.
  EXPECT_EQ(catalogue_entry(full.packs[0]).questions, 120);
  EXPECT_EQ(full.results[0], (ResultAckDto{"c1", "s9"}));
  // A null reason reads as absent, and the first mark, which has no subjectScores member, reads
  // with an empty list.
  EXPECT_FALSE(full.theoryMarks[0].reason);
  EXPECT_TRUE(full.theoryMarks[0].subjectScores.empty());
  EXPECT_EQ(full.theoryMarks[1].subjectScores[0], (SubjectScoreDto{"Physics", 72.5}));
  EXPECT_EQ(full.usageAckSeq, 12);

  // Each bad payload fails the whole reply, even when the fault sits inside a single pack, and
  // every message is the reader's own text after the prefix "Vellix sent an unexpected answer: ".
  struct Case {
    const char* payload;
    const char* error;
  } cases[] = {
      {R"({"kind":"personal","usageAckSeq":0})",
       "Vellix sent an unexpected answer: missing field `usageChainOk`"},
      {R"({"usageAckSeq":0,"usageChainOk":true})", "Vellix sent an unexpected answer: missing field `kind`"},
      {R"({"kind":"personal","usageAckSeq":1.5,"usageChainOk":true})",
       "Vellix sent an unexpected answer: invalid type: floating point `1.5`, expected i64"},
      {R"({"kind":"personal","usageAckSeq":0,"usageChainOk":true,"packs":[{"packId":"p","exam":"jamb",
          "subject":"S","version":"1","questions":12.0,"years":"2020","sizeBytes":1}]})",
       "Vellix sent an unexpected answer: invalid type: floating point `12.0`, expected i64"},
      {R"({"kind":"personal","usageAckSeq":0,"usageChainOk":true,"packs":[{"packId":"p","exam":"jamb",
          "subject":"S","version":"1","questions":12,"sizeBytes":1}]})",
       "Vellix sent an unexpected answer: missing field `years`"},
  };
  // A case that reads, or that fails with another message, is reported together with its payload.
  for (const auto& c : cases) EXPECT_EQ(unexpected(c.payload), c.error) << c.payload;

  // An empty catalogue array reads as an empty list, not as an error.
  EXPECT_EQ(read_catalogue_reply(Value::parse("[]")).size(), 0u);
}

TEST(CheckInRecords, UsageUploadWritesNullsAndSortedMembers) {
  // The two empty optionals are written as null rather than left out, and the members come out
  // sorted by name, not in row order.
  db::UsageRow row{3, "2026-03-01T09:30:05.123Z", "sign_out", std::nullopt, std::nullopt, "aa", "bb"};
  EXPECT_EQ(json_form::to_text(usage_upload(row)),
            R"({"at":"2026-03-01T09:30:05.123Z","data":null,"hash":"bb","kind":"sign_out","prevHash":"aa",)"
            R"("seatId":null,"seq":3})");
}

// Builds a submitted session with a seat, a waec config with theory, three questions with two
// chosen options and one typed answer, and a stored result; the upload tests change one member of
// it at a time.
db::Session finished_session() {
  db::Session s;
  s.id = "c1";
  s.surface = "learn";
  s.seatId = "seat-4";
  s.configJson = R"({"surface":"learn","exam":"waec","subjects":["Physics"],"year":"2019","withTheory":true})";
  s.questionIdsJson = R"(["q1","q2","q3"])";
  // The option indexes 0 and 2 appear in the upload as the letters "A" and "C".
  s.answersJson = R"({"q1":0,"q2":2})";
  // The trailing space is kept in the upload, so only a typed answer that is wholly blank is left
  // out.
  s.typedJson = R"({"q3":"Newton "})";
  s.startedAt = "2026-03-01T09:00:00.000Z";
  s.submittedAt = "2026-03-01T10:00:00.000Z";
  // 119.9 seconds gives timeSpentMin 1, so the seconds become whole minutes rounded down.
  s.timeUsedSec = 119.9;
  s.status = "submitted";
  ResultView r;
  // Of this subject row, only the subject name and the 75 reach the upload, written as the score
  // 75.0.
  r.bySubject = {{"Physics", 1, 2, 75}};
  // The result is stored as text through result_text, and result_upload reads it back from that
  // text.
  s.resultJson = result_text(r);
  return s;
}

TEST(CheckInRecords, ResultUploadGolden) {
  // The golden text is sorted by member name; examMode is "full" for waec with theory, and the
  // answers follow the order of the question ids.
  EXPECT_EQ(json_form::to_text(result_upload(finished_session())),
            R"({"answers":[{"answer":"A","questionId":"q1"},{"answer":"C","questionId":"q2"},)"
            R"({"answer":"Newton ","questionId":"q3"}],"clientSessionId":"c1","exam":"waec","examMode":"full",)"
            R"("questionIds":["q1","q2","q3"],"scores":[{"score":75.0,"subject":"Physics"}],"seatId":"seat-4",)"
            R"("startedAt":"2026-03-01T09:00:00.000Z","subjects":["Physics"],)"
            R"("submittedAt":"2026-03-01T10:00:00.000Z","timeSpentMin":1,"year":"2019"})");
}

// Each case changes one member of the finished session and checks one member of the upload, either
// its written text or that it is absent.
TEST(CheckInRecords, ResultUploadMembersByCase) {
  struct Case {
    const char* name;
    void (*change)(db::Session&);
    const char* member;
    const char* expected;  // written value, or nullptr when the member is left out
  } cases[] = {
      {"waec without theory", [](db::Session& s) { s.configJson = R"({"surface":"me","exam":"waec","subjects":["P"]})"; },
       "examMode", R"("obj")"},
      {"jamb has no exam mode", [](db::Session& s) { s.configJson = R"({"surface":"me","exam":"jamb","subjects":["P"]})"; },
       "examMode", nullptr},
      {"no year, no member", [](db::Session& s) { s.configJson = R"({"surface":"me","exam":"ai","subjects":["P"]})"; },
       "year", nullptr},
      {"desktop session has no seat", [](db::Session& s) { s.seatId.reset(); }, "seatId", nullptr},
      {"unsubmitted uses startedAt", [](db::Session& s) { s.submittedAt.reset(); }, "submittedAt",
       R"("2026-03-01T09:00:00.000Z")"},
      {"59 seconds", [](db::Session& s) { s.timeUsedSec = 59; }, "timeSpentMin", "0"},
      {"not a number", [](db::Session& s) { s.timeUsedSec = std::nan(""); }, "timeSpentMin", "0"},
      {"blank typed answer left out", [](db::Session& s) { s.typedJson = R"({"q3":" \t\u00a0"})"; }, "answers",
       R"([{"answer":"A","questionId":"q1"},{"answer":"C","questionId":"q2"}])"},
      {"unreadable maps count as empty", [](db::Session& s) { s.answersJson = "{"; s.typedJson = "[1]"; },
       "answers", "[]"},
  };
  // In order, the cases show: waec without theory writes "obj"; jamb writes no examMode; no year
  // writes no year; no seat writes no seatId; an unsubmitted session reuses startedAt; 59 seconds
  // and NaN both give 0 minutes; a typed answer of spaces, a tab and a no-break space is dropped;
  // unreadable answer maps count as empty.
  for (const auto& c : cases) {
    auto s = finished_session();
    c.change(s);
    // result_upload returns a generic Value, so contains and operator[] look up the members by
    // name.
    auto v = result_upload(s);
    if (c.expected) {
      ASSERT_TRUE(v.contains(c.member)) << c.name;
      EXPECT_EQ(json_form::to_text(v[c.member]), c.expected) << c.name;
    } else {
      EXPECT_FALSE(v.contains(c.member)) << c.name;
    }
  }
  // The cloud reads a 32-bit Int: anything past it would refuse the whole check-in.
  EXPECT_EQ(time_spent_minutes(std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(time_spent_minutes(-std::numeric_limits<double>::infinity()), std::numeric_limits<std::int32_t>::min());
  // 60 × 2147483646 seconds is 2147483646 minutes, one below the int32 maximum, so it passes
  // through unchanged.
  EXPECT_EQ(time_spent_minutes(60.0 * 2147483646), 2147483646);
  // 60 × 2147483648 seconds would be one minute past the int32 maximum, so it is clamped to
  // 2147483647.
  EXPECT_EQ(time_spent_minutes(60.0 * 2147483648.0), std::numeric_limits<std::int32_t>::max());
}

TEST(CheckInRecords, ResultUploadRefusesWhatCannotBeUploaded) {
  // Applies one change to a fresh finished session and returns the Error's display text, or
  // "(built)" if the upload is built.
  auto error_of = [](void (*change)(db::Session&)) -> std::string {
    auto s = finished_session();
    change(s);
    try {
      result_upload(s);
      return "(built)";
    } catch (const Error& e) {
      return e.display();
    }
  };
  // A missing result and an empty result object are both refused with "no result".
  EXPECT_EQ(error_of([](db::Session& s) { s.resultJson.reset(); }), "no result");
  EXPECT_EQ(error_of([](db::Session& s) { s.resultJson = "{}"; }), "no result");
  // An unreadable config or question list must also stop the upload; only the failure is checked
  // here, not its message.
  EXPECT_NE(error_of([](db::Session& s) { s.configJson = "{}"; }), "(built)");
  EXPECT_NE(error_of([](db::Session& s) { s.questionIdsJson = "{"; }), "(built)");
}

TEST(CheckInRecords, CheckInInputCarriesAnEmptyPackList) {
  // Even with no packs, results or usage, all three are written as empty arrays, and the device
  // value is nested under "device".
  auto v = check_in_input(Value::object({{"deviceId", "d"}}), {}, {});
  EXPECT_EQ(json_form::to_text(v), R"({"device":{"deviceId":"d"},"packs":[],"results":[],"usage":[]})");
}

}  // namespace
}  // namespace vellix::records
