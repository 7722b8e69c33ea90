/*
 * Tests the pack, question, remote exam, activity and usage log operations against a migrated
 * store from StoreFixture. Rows are seeded with exec and read back either through the operations
 * under test or with rows and scalar. The fixture clock stamps writes; store_text(n) is expected
 * to equal the stamp from the n-th clocked call, so tests can tell which call wrote a row.
 */
#include "db/packs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace vellix::db {
namespace {

using testing::StoreFixture;

class PackOps : public StoreFixture {};

// Shows which pack fields save_catalogue overwrites for a pack that is already stored and which it
// keeps.
TEST_F(PackOps, CatalogueRefreshesOnlyWhatTheCloudOwns) {
  exec(
      "INSERT INTO Pack (id, exam, subject, version, questionCount, years, sizeBytes, keySealed, "
      "downloadedAt, "
      "latestVersion, latestCount, latestSize) VALUES ('jamb:Biology', 'jamb', 'Biology', '3', 40, "
      "'2010-2019', "
      "1000, x'0102', '2026-02-01T08:00:00.000Z', '3', 40, 1000)");

  // Saves one new pack, one already-stored pack with different values, and one pack that is absent
  // until now.
  run(save_catalogue(db, {
                             {"waec:Physics", "waec", "Physics", "1", 60, "2015-2024", 3000},
                             {"jamb:Biology", "other", "Other", "4", 45, "2010-2020", 1200},
                             {"jamb:Chemistry", "jamb", "Chemistry", "2", 50, "2012", 2000},
                         }));

  // The existing row keeps its own exam, subject, version, question count, size, sealed key and
  // download time; only years and the three latest fields take the catalogue's values.
  Pack biology{.id = "jamb:Biology",
               .exam = "jamb",
               .subject = "Biology",
               .version = "3",
               .questionCount = 40,
               .years = "2010-2020",
               .sizeBytes = 1000,
               .keySealed = std::vector<std::uint8_t>{1, 2},
               .downloadedAt = "2026-02-01T08:00:00.000Z",
               .latestVersion = "4",
               .latestCount = 45,
               .latestSize = 1200};
  // A pack that is new from the catalogue gets only its identity, years and latest fields;
  // version, counts and the download fields keep their defaults.
  Pack physics{.id = "waec:Physics",
               .exam = "waec",
               .subject = "Physics",
               .years = "2015-2024",
               .latestVersion = "1",
               .latestCount = 60,
               .latestSize = 3000};
  EXPECT_EQ(run(get_pack(db, "jamb:Biology")), biology);
  EXPECT_EQ(run(get_pack(db, "waec:Physics")), physics);
  EXPECT_EQ(run(get_pack(db, "waec:Nope")), std::nullopt);

  std::vector<std::string> order;
  for (const auto& p : run(all_packs(db))) order.push_back(p.id);
  // all_packs returns the packs sorted by id, with the new jamb:Chemistry among them.
  EXPECT_EQ(order, (std::vector<std::string>{"jamb:Biology", "jamb:Chemistry", "waec:Physics"}));

  // An empty catalogue deletes nothing: all three packs remain.
  run(save_catalogue(db, {}));
  EXPECT_EQ(run(all_packs(db)).size(), 3u);
}

// Questions come back for one pack sorted by year, then by kind ("obj" before "theory"), then in
// the order they were stored, so z-2018-obj comes before b-2018-obj even though b sorts first by
// id.
TEST_F(PackOps, QuestionsComeByYearThenKindThenStoredOrder) {
  exec("INSERT INTO Pack (id, exam, subject) VALUES ('p', 'jamb', 'Physics'), ('other', 'jamb', 'Biology')");
  // (id, pack, year, kind) in storing order; ids are chosen so that id order
  // is not the expected order.
  const char* stored[][4] = {
      {"a-2019-theory", "p", "2019", "theory"}, {"z-2018-obj", "p", "2018", "obj"},
      {"m-2019-obj", "p", "2019", "obj"},       {"b-2018-obj", "p", "2018", "obj"},
      {"c-1990-obj", "other", "1990", "obj"},   {"d-2018-theory", "p", "2018", "theory"},
  };
  for (auto& q : stored) {
    exec(
        fmt::format("INSERT INTO Question (id, packId, subject, examType, examYear, kind, body) VALUES "
                    "('{}', '{}', 'S', 'jamb', '{}', '{}', x'00')",
                    q[0], q[1], q[2], q[3]));
  }
  std::vector<std::string> got;
  for (const auto& q : run(pack_questions(db, "p"))) got.push_back(q.id);
  EXPECT_EQ(got, (std::vector<std::string>{"z-2018-obj", "b-2018-obj", "d-2018-theory", "m-2019-obj",
                                           "a-2019-theory"}));
  // An unknown pack id yields an empty list, not an error.
  EXPECT_TRUE(run(pack_questions(db, "none")).empty());
}

// remote_exams returns bodies newest first by the exam's time, so r2 (Feb 3) comes before r3 (Feb
// 2) and r1 (Feb 1); every row of one call carries the same updatedAt stamp.
TEST_F(PackOps, RemoteExamsAreReplacedByIdAndShareOneStampPerCall) {
  run(upsert_remote_exams(db,
                          {
                              {"r1", "2026-02-01T10:00:00.000Z", R"({"id":"r1"})"},
                              {"r2", "2026-02-03T10:00:00.000Z", R"({"id":"r2"})"},
                              {"r3", "2026-02-02T10:00:00.000Z", R"({"id":"r3"})"},
                          },
                          clock));
  EXPECT_EQ(run(remote_exams(db, 10)),
            (std::vector<std::string>{R"({"id":"r2"})", R"({"id":"r3"})", R"({"id":"r1"})"}));
  EXPECT_EQ(run(remote_exams(db, 1)), (std::vector<std::string>{R"({"id":"r2"})"}));
  EXPECT_EQ(rows("SELECT DISTINCT updatedAt FROM RemoteExam"),
            (std::vector<std::vector<std::string>>{{clock->store_text(0)}}));

  // Replacing r1 with a later time moves it to the front and gives only r1 the second stamp, and
  // the row count stays at 3.
  run(upsert_remote_exams(db, {{"r1", "2026-02-04T10:00:00.000Z", R"({"id":"r1","v":2})"}}, clock));
  EXPECT_EQ(run(get_remote_exam(db, "r1")), R"({"id":"r1","v":2})");
  EXPECT_EQ(run(remote_exams(db, 1)), (std::vector<std::string>{R"({"id":"r1","v":2})"}));
  EXPECT_EQ(scalar("SELECT updatedAt FROM RemoteExam WHERE id = 'r1'"), clock->store_text(1));
  EXPECT_EQ(scalar("SELECT updatedAt FROM RemoteExam WHERE id = 'r2'"), clock->store_text(0));
  EXPECT_EQ(scalar("SELECT count(*) FROM RemoteExam"), "3");

  exec(
      "INSERT INTO Session (id, surface, configJson, questionIdsJson, startedAt, durationSec, status) VALUES "
      "('local', 'me', '{}', '[]', 't', 60, 'submitted')");
  // A Session row called 'local' is not a remote exam, so the lookup by that id finds nothing.
  EXPECT_EQ(run(get_remote_exam(db, "local")), std::nullopt);
}

TEST_F(PackOps, ActivityKeepsTheNewestTwoHundredLines) {
  for (int i = 0; i < 205; ++i) run(add_activity(db, fmt::format("line {}", i), clock));

  EXPECT_EQ(scalar("SELECT count(*) FROM Activity"), "200");
  EXPECT_EQ(scalar("SELECT text FROM Activity ORDER BY id LIMIT 1"), "line 5");
  auto recent = run(recent_activity(db, 30));
  ASSERT_EQ(recent.size(), 30u);
  for (int k = 0; k < 30; ++k) {
    EXPECT_EQ(recent[k], (ActivityLine{clock->store_text(204 - k), fmt::format("line {}", 204 - k)}));
  }
}

TEST_F(PackOps, UsageIsAcknowledgedUpToASequenceNumber) {
  // Seeds seq 1 to 9, with 1 to 4 already acknowledged; odd entries carry a seat and data and even
  // entries carry NULLs, which should come back as nullopt.
  for (int seq = 1; seq <= 9; ++seq) {
    exec(fmt::format(
        "INSERT INTO UsageLog (seq, at, kind, seatId, data, prevHash, hash, acked) VALUES ({0}, 'at{0}', "
        "'sign_in', {1}, {2}, 'prev{0}', 'hash{0}', {3})",
        seq, seq % 2 ? "'s1'" : "NULL", seq % 2 ? "'{\"force\":false}'" : "NULL", seq < 5 ? 1 : 0));
  }
  auto seqs = [&](std::int64_t limit) {
    std::vector<std::int64_t> out;
    for (const auto& u : run(unacked_usage(db, limit))) out.push_back(u.seq);
    return out;
  };
  EXPECT_EQ(seqs(2000), (std::vector<std::int64_t>{5, 6, 7, 8, 9}));
  // unacked_usage returns unacknowledged rows in ascending seq order and stops at the limit.
  EXPECT_EQ(seqs(2), (std::vector<std::int64_t>{5, 6}));
  auto first = run(unacked_usage(db, 2));
  EXPECT_EQ(first[0], (UsageRow{5, "at5", "sign_in", "s1", R"({"force":false})", "prev5", "hash5"}));
  EXPECT_EQ(first[1], (UsageRow{6, "at6", "sign_in", std::nullopt, std::nullopt, "prev6", "hash6"}));
  EXPECT_EQ(run(count_unacked_usage(db)), 5);

  // Acknowledging up to 7 marks 5, 6 and 7, leaving only 8 and 9.
  run(ack_usage(db, 7));
  EXPECT_EQ(seqs(2000), (std::vector<std::int64_t>{8, 9}));
  EXPECT_EQ(run(count_unacked_usage(db)), 2);

  run(ack_usage(db, 3));  // below every unacknowledged entry
  EXPECT_EQ(run(count_unacked_usage(db)), 2);
}

}  // namespace
}  // namespace vellix::db
