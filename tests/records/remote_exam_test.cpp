// Exams written elsewhere and the rows of the past-results list.
#include "records/remote_exam.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "records/json_form.hpp"
#include "support/read_message.hpp"

namespace vellix::records {
namespace {

using json_form::parse;
using json_form::ReadError;

using testing::read_message;

// Tests RemoteExam, an exam record taken elsewhere and stored as JSON, and the past-results rows
// built both from it and from a local db::Session. sample_remote and kRemoteText are the same
// record as an object and as text, and the first test maps each onto the other. Failures are
// compared through read_message, which yields the reader's message, or "(read)" when the call
// returns. Later tests cover minutes_used rounding and clamping, and remote_exam_view, which
// builds a finished SessionView from a remote exam with or without corrections.
RemoteExam sample_remote() {
  return RemoteExam{"r-1",
                    "2026-02-10T08:00:00Z",
                    ExamKind::jamb,
                    std::nullopt,
                    {{"English Language", 60, 36, 60}, {"Physics", 45, 18, 40}},
                    105,
                    200,
                    45,
                    54,
                    40,
                    6,
                    2,
                    "website"};
}

// Text form of sample_remote in exact write order; subjects write name, score, right, total, the
// same order sample_remote constructs them in, and the two must change together.
const char* const kRemoteText =
    R"({"id":"r-1","at":"2026-02-10T08:00:00Z","exam":"jamb","year":null,)"
    R"("subjects":[{"name":"English Language","score":60,"right":36,"total":60},)"
    R"({"name":"Physics","score":45,"right":18,"total":40}],"total":105,"outOf":200,"minutes":45,)"
    R"("correct":54,"wrong":40,"unanswered":6,"theoryPending":2,"origin":"website"})";

TEST(RemoteExamRecords, StoredFormWritesAndReads) {
  EXPECT_EQ(remote_exam_text(sample_remote()), kRemoteText);
  EXPECT_EQ(read_remote_exam(kRemoteText), sample_remote());

  // Shared run of required numeric members that the cases append, so each body differs from a
  // valid one in a single place.
  const std::string tail =
      R"("total":1,"outOf":100,"minutes":3,"correct":1,"wrong":0,"unanswered":0,"theoryPending":0,)";
  // Each case pairs a body with the message read_remote_exam must give. The cases show that year
  // may be absent, unknown members like v are ignored, exam names are case sensitive, year must be
  // a string, integer members reject 70.0, and each subject needs its score. Reading stops at the
  // first bad member, so the 70.0 body fails on type before its missing members are noticed.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {R"({"id":"r","at":"t","exam":"waec","subjects":[],)" + tail + R"("origin":"o"})", "(read)"},
      {R"({"id":"r","at":"t","exam":"waec","year":null,"subjects":[],)" + tail + R"("origin":"o","v":[{}]})",
       "(read)"},
      {R"({"id":"r","at":"t","exam":"waec","subjects":[],)" + tail.substr(0, tail.size() - 1) + "}",
       "missing field `origin`"},
      {R"({"id":"r","at":"t","exam":"JAMB","subjects":[],)" + tail + R"("origin":"o"})",
       "unknown variant `JAMB`, expected one of `jamb`, `waec`, `ai`"},
      {R"({"id":"r","at":"t","exam":"ai","year":2023,"subjects":[],)" + tail + R"("origin":"o"})",
       "invalid type: integer `2023`, expected a string"},
      {R"({"id":"r","at":"t","exam":"ai","subjects":[],"total":70.0})",
       "invalid type: floating point `70.0`, expected i64"},
      {R"({"id":"r","at":"t","exam":"ai","subjects":[{"name":"P","right":1,"total":2}],)" + tail +
           R"("origin":"o"})",
       "missing field `score`"},
      // Array form: all thirteen, only the year may be null; subjects as arrays too.
      {R"(["r","t","ai",null,[["P",50,1,2]],1,100,3,1,0,0,0,"o"])", "(read)"},
      {R"(["r","t","ai",null,[],1,100,3,1,0,0,0])",
       "invalid length 12, expected struct RemoteExam with 13 elements"},
      {R"(["r","t","ai"])", "invalid length 4, expected struct RemoteExam with 13 elements"},
  };
  // The body is streamed with each expectation so a mismatch shows which case it was.
  for (const auto& c : cases) EXPECT_EQ(read_message([&] { read_remote_exam(c.text); }), c.message) << c.text;

  // cases[0] has no year member, so year reads as nullopt alongside its empty subject list.
  RemoteExam read = read_remote_exam(cases[0].text);
  EXPECT_FALSE(read.year);
  EXPECT_TRUE(read.subjects.empty());
  // cases[7] is the array form; its nested subject array reads positionally into name, score,
  // right and total.
  EXPECT_EQ(read_remote_exam(cases[7].text).subjects, (std::vector<PastSubject>{{"P", 50, 1, 2}}));
}

// read_remote_exams takes a parsed value and returns every exam or throws; one bad element fails
// the whole list rather than being skipped.
TEST(RemoteExamRecords, CheckInListReadsWholeOrNotAtAll) {
  auto list = read_remote_exams(parse(std::string("[") + kRemoteText + "," + kRemoteText + "]"));
  EXPECT_EQ(list, (std::vector<RemoteExam>{sample_remote(), sample_remote()}));
  EXPECT_TRUE(read_remote_exams(parse("[]")).empty());
  // null is not an empty list; only [] gives an empty result.
  EXPECT_EQ(read_message([] { read_remote_exams(parse("null")); }),
            "invalid type: null, expected a sequence");
  // The second element has only an id, and the message names at, the next required member.
  EXPECT_EQ(
      read_message([] { read_remote_exams(parse(std::string("[") + kRemoteText + R"(,{"id":"x"}])")); }),
      "missing field `at`");
}

// past_result_from_session builds a row from a stored session's config and result columns,
// past_result_from_remote builds one from a RemoteExam plus the names passed in, and
// past_results_text writes both kinds in one list.
TEST(RemoteExamRecords, PastResultRows) {
  db::Session row;
  row.id = "s-9";
  row.surface = "learn";
  row.seatId = "seat-3";
  row.username = "ada";
  row.displayName = "Ada Obi";
  row.configJson =
      R"({"surface":"learn","exam":"waec","subjects":["Physics"],"year":"2021","withTheory":false})";
  row.startedAt = "2026-03-01T09:00:00.000Z";
  row.submittedAt = "2026-03-01T09:40:00.000Z";
  // 150 seconds of use later writes as minutes 3, the same rounding minutes_used applies below.
  row.timeUsedSec = 150;
  row.status = "submitted";
  row.resultJson =
      R"({"bySubject":[{"name":"Physics","right":30,"total":40,"score":75}],"total":75,"outOf":100,)"
      R"("correct":30,"wrong":8,"unanswered":2,"theoryPending":0,"corrections":[]})";
  row.uploadedAt = "2026-03-01T10:00:00.000Z";
  row.ownerEra = 2;

  // The row is optional; it is empty when the session's columns do not read.
  auto local = past_result_from_session(row);
  ASSERT_TRUE(local);
  auto remote = past_result_from_remote(sample_remote(), "ada", "Ada Obi");
  // The local row takes at from submittedAt, origin "here" and uploaded true from the set
  // uploadedAt. The remote row writes seatId null, uploaded true, ownerEra 0 and keeps its own
  // origin.
  EXPECT_EQ(past_results_text({*local, remote}),
            R"([{"id":"s-9","at":"2026-03-01T09:40:00.000Z","exam":"waec","year":"2021",)"
            R"("subjects":[{"name":"Physics","score":75,"right":30,"total":40}],"total":75,"outOf":100,)"
            R"("minutes":3,"username":"ada","displayName":"Ada Obi","seatId":"seat-3","uploaded":true,)"
            R"("theoryPending":0,"origin":"here","ownerEra":2},)"
            R"({"id":"r-1","at":"2026-02-10T08:00:00Z","exam":"jamb","year":null,)"
            R"("subjects":[{"name":"English Language","score":60,"right":36,"total":60},)"
            R"({"name":"Physics","score":45,"right":18,"total":40}],"total":105,"outOf":200,"minutes":45,)"
            R"("username":"ada","displayName":"Ada Obi","seatId":null,"uploaded":true,"theoryPending":2,)"
            R"("origin":"website","ownerEra":0}])");
  EXPECT_EQ(past_results_text({}), "[]");

  // A desktop session without a submission time, names or upload.
  db::Session plain = row;
  // Clearing the optional columns checks the fallbacks: at falls back to startedAt, the names to
  // empty strings and uploaded to false.
  plain.seatId = plain.username = plain.displayName = plain.submittedAt = plain.uploadedAt = std::nullopt;
  auto p = past_result_from_session(plain);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->at, row.startedAt);
  EXPECT_EQ(p->username, "");
  EXPECT_EQ(p->displayName, "");
  EXPECT_FALSE(p->seatId);
  EXPECT_FALSE(p->uploaded);

  // Sessions whose columns do not give a row are left out.
  struct Bad {
    std::string configJson;
    std::optional<std::string> resultJson;
  } bad[] = {{"{", row.resultJson},
             {row.configJson, std::nullopt},
             {row.configJson, "{}"},
             {row.configJson, "not json"}};
  // Each case breaks one column (unparsable config, no result, a result without its members, or a
  // result that is not JSON), and every one must give no row instead of throwing.
  for (const auto& b : bad) {
    db::Session s = row;
    s.configJson = b.configJson;
    s.resultJson = b.resultJson;
    // value_or prints NULL for a missing result so the failing case is visible.
    EXPECT_FALSE(past_result_from_session(s)) << b.configJson << " / " << b.resultJson.value_or("NULL");
  }
}

TEST(RemoteExamRecords, MinutesUsed) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // 90 s is 1.5 minutes and rounds up to 2 while 89.9 s stays 1; negative time and NaN give the
  // one-minute floor, and values past the int64 range, infinity included, saturate at its maximum.
  struct Case {
    double seconds;
    std::int64_t minutes;
  } cases[] = {
      {0, 1},
      {29, 1},
      {89.9, 1},
      {90, 2},
      {150, 3},
      {-600, 1},
      {1e30, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
      {std::nan(""), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(minutes_used(c.seconds), c.minutes) << c.seconds;
}

// remote_exam_view makes a submitted SessionView with no questions or answers.
// correctionsNeedInternet is true when corrections is nullopt and false for a given vector, even
// an empty one.
TEST(RemoteExamRecords, ViewOfARemoteExam) {
  RemoteExam exam = sample_remote();
  SessionView offline = remote_exam_view(exam, "ada", "Ada Obi", std::nullopt);
  // Surface is written as me and withTheory is true because theoryPending is 2. durationSec is 45
  // minutes times 60 = 2700, startedAt and submittedAt both take at, and timeAllowedKnown is
  // false.
  EXPECT_EQ(
      session_view_text(offline),
      R"({"id":"r-1","config":{"surface":"me","exam":"jamb","subjects":["English Language","Physics"],)"
      R"("year":null,"withTheory":true},"questions":[],"answers":{},"typed":{},"current":0,)"
      R"("startedAt":"2026-02-10T08:00:00Z","durationSec":2700,"remainingSec":0.0,"status":"submitted",)"
      R"("submittedAt":"2026-02-10T08:00:00Z","result":{"bySubject":[)"
      R"({"name":"English Language","right":36,"total":60,"score":60},)"
      R"({"name":"Physics","right":18,"total":40,"score":45}],"total":105,"outOf":200,"correct":54,)"
      R"("wrong":40,"unanswered":6,"theoryPending":2,"corrections":[]},"displayName":"Ada Obi",)"
      R"("username":"ada","seatId":null,"correctionsNeedInternet":true,"hasFormula":false,)"
      R"("timeUsedSec":2700.0,"timeAllowedKnown":false})");

  // A correction passed in is carried into result.corrections unchanged.
  Correction c{"q1", "Physics", "obj", "T", {"a", "b"}, {}, 1, {}, 1, {}, "correct", {}, {}};
  // With no theory pending, withTheory turns false; the year is copied into the config.
  exam.theoryPending = 0;
  exam.year = "2020";
  SessionView online = remote_exam_view(exam, "", "", std::vector<Correction>{c});
  EXPECT_FALSE(online.correctionsNeedInternet);
  EXPECT_FALSE(online.config.withTheory);
  EXPECT_EQ(online.config.year, "2020");
  ASSERT_TRUE(online.result);
  EXPECT_EQ(online.result->corrections, std::vector<Correction>{c});
  EXPECT_FALSE(remote_exam_view(exam, "", "", std::vector<Correction>{}).correctionsNeedInternet);

  // Minutes from the cloud that overflow seconds are held at the limits.
  exam.minutes = std::numeric_limits<std::int64_t>::max() / 2;
  // max/2 minutes times 60 overflows int64, so durationSec is held at the maximum instead of
  // wrapping.
  EXPECT_EQ(remote_exam_view(exam, "", "", std::nullopt).durationSec,
            std::numeric_limits<std::int64_t>::max());
  exam.minutes = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(remote_exam_view(exam, "", "", std::nullopt).durationSec,
            std::numeric_limits<std::int64_t>::min());
  // With a negative duration the time used is written as 0.0, not as a negative value.
  EXPECT_EQ(remote_exam_view(exam, "", "", std::nullopt).timeUsedSec, 0.0);
}

}  // namespace
}  // namespace vellix::records
