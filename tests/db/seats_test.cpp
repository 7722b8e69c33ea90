/*
 * Exercises the seat store calls against a fresh store from StoreFixture. Each test writes seats
 * through upsert_seats, then reads them back with seat_by_id, seat_by_username or all_seats, or
 * reads single columns with scalar. Upserts and spelling writes take the fixture's clock, and
 * tests match updatedAt against its readings by index, so the order of those calls decides which
 * reading each row gets. Every store call goes through run, which waits for it to finish before
 * the next step.
 */
#include "db/seats.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace vellix::db {
namespace {

using testing::StoreFixture;

// Builds a Seat with only id, number and username set; every other field keeps its default, which
// the whole-row equality checks below rely on.
Seat seat(std::string id, std::int64_t number, std::optional<std::string> username) {
  Seat s;
  s.id = std::move(id);
  s.number = number;
  s.username = std::move(username);
  return s;
}

class SeatOps : public StoreFixture {};

TEST_F(SeatOps, SignInLookupFoldsCaseOnBothSides) {
  // Insertion order decides between seats that match alike.
  run(upsert_seats(db,
                   {
                       seat("ada", 1, "Ada"),
                       seat("emile", 2, "ÉMILE"),
                       seat("zoe", 3, "ZOË"),
                       seat("sofia", 4, "ΣΟΦΙΑ"),
                       seat("bola-1", 5, "Bola"),
                       seat("bola-2", 6, "BOLA"),
                       seat("kelvin", 7, "\u212Aate"),  // KELVIN SIGN lower-cases to an ASCII k
                       seat("kate", 8, "Kate"),
                       seat("nobody", 9, std::nullopt),
                   },
                   clock));
  struct Case {
    const char* typed;  // as the sign-in passes it: trimmed and lower-cased
    std::optional<std::string> expected;
  };
  // Traces the folding: "émile" finds the seat stored as "ÉMILE"; "bola" matches both bola-1 and
  // bola-2 and the one inserted first wins; "kate" finds the plain Kate rather than the
  // Kelvin-sign spelling; an empty name matches nothing, not even the seat without a username.
  for (const Case& c : std::vector<Case>{
           {"ada", "ada"},
           {"émile", "emile"},
           {"zoë", "zoe"},
           {"σοφια", "sofia"},
           {"bola", "bola-1"},
           {"kate", "kate"},  // an ASCII match wins over a fully folded one
           {"eve", std::nullopt},
           {"", std::nullopt},
       }) {
    // Comparing only the id lets one check cover both the found and the not-found cases.
    auto got = run(seat_by_username(db, c.typed));
    EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.expected) << c.typed;
  }
  // Folding is used only to match: the row comes back with its stored upper-case username.
  auto found = run(seat_by_username(db, "émile"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->number, 2);
  EXPECT_EQ(found->username, "ÉMILE");
}

// Cloud columns are replaced as a whole by each upsert, while the local PIN columns (pinHash,
// pinFails, pinLockedUntil) of an existing seat whose owner is unchanged are neither written nor
// reset.
TEST_F(SeatOps, UpsertReplacesCloudColumnsAndKeepsPinState) {
  Seat ada = seat("A", 3, "ada");
  ada.studentId = "stu-1";
  ada.fullName = "Ada Obi";
  ada.className = "SS3";
  ada.assignedAt = "2026-02-01T08:00:00.000Z";
  ada.assignedBy = "admin";
  ada.spellingJson = R"({"fullName":"Ada Obii"})";
  run(upsert_seats(db, {ada, seat("B", 1, "bola")}, clock));
  // One clock reading per seat.
  EXPECT_EQ(scalar("SELECT updatedAt FROM Seat WHERE id = 'A'"), clock->store_text(0));
  // Seat B gets reading 1 because it follows A in the same batch.
  EXPECT_EQ(scalar("SELECT updatedAt FROM Seat WHERE id = 'B'"), clock->store_text(1));

  Seat stored = ada;
  EXPECT_EQ(run(seat_by_id(db, "A")), stored);  // no PIN yet, 0 fails, no lock

  // The hash goes in by plain SQL because upsert_seats does not write it, as the later upsert
  // shows.
  exec("UPDATE Seat SET pinHash = '$argon2id$v=19$stored' WHERE id = 'A'");
  run(set_pin_fails(db, "A", 3, "2026-03-01T09:05:00.000Z"));

  Seat update = seat("A", 4, "ada");
  update.fullName = "Ada Okafor";
  update.pinHash = "$argon2id$v=19$other";  // local columns of the given row are not written
  update.pinFails = 0;
  run(upsert_seats(db, {update}, clock));

  // The expected row is the update's cloud values with the earlier PIN state laid over them, not
  // the update's own pinHash and pinFails.
  stored = update;
  stored.pinHash = "$argon2id$v=19$stored";
  stored.pinFails = 3;
  stored.pinLockedUntil = "2026-03-01T09:05:00.000Z";
  EXPECT_EQ(run(seat_by_id(db, "A")), stored);  // absent values (spelling too) now NULL
  // Reading 2, since readings 0 and 1 went to A and B in the first upsert.
  EXPECT_EQ(scalar("SELECT updatedAt FROM Seat WHERE id = 'A'"), clock->store_text(2));

  // An empty batch is accepted and removes nothing: both seats are still listed.
  run(upsert_seats(db, {}, clock));
  EXPECT_EQ(run(all_seats(db)).size(), 2u);
}

// set_pin_fails writes the fail count and the lock time together; passing 0 and nullopt clears the
// lock.
TEST_F(SeatOps, PinFailuresSetAndClear) {
  run(upsert_seats(db, {seat("A", 1, "ada")}, clock));
  run(set_pin_fails(db, "A", 5, "2026-03-01T09:05:00.000Z"));
  auto locked = run(seat_by_id(db, "A"));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->pinFails, 5);
  EXPECT_EQ(locked->pinLockedUntil, "2026-03-01T09:05:00.000Z");

  run(set_pin_fails(db, "A", 0, std::nullopt));
  auto cleared = run(seat_by_id(db, "A"));
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->pinFails, 0);
  EXPECT_EQ(cleared->pinLockedUntil, std::nullopt);

  // An unknown id raises no error and creates no row.
  run(set_pin_fails(db, "nope", 1, std::nullopt));
  EXPECT_EQ(run(seat_by_id(db, "nope")), std::nullopt);
}

// Inserted as c, a, b and returned as a, b, c in seat-number order; a seat without a username is
// still listed.
TEST_F(SeatOps, AllSeatsComeBySeatNumber) {
  run(upsert_seats(db, {seat("c", 3, "c"), seat("a", 1, "a"), seat("b", 2, std::nullopt)}, clock));
  std::vector<std::string> got;
  for (const auto& s : run(all_seats(db))) got.push_back(s.id);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
}

// An owner change is judged on username, compared with case folding, and on studentId, which
// counts only when both sides have one. Only a seat that already had a username can hand over, so
// a first owner or a new seat yields none. On a change the upsert clears the PIN hash, fails and
// lock, and returns one Handover naming the previous owner.
TEST_F(SeatOps, AnUpsertThatChangesASeatsOwnerClearsItsPinAndNamesTheOldOwner) {
  struct Case {
    const char* name;
    std::optional<std::string> username, studentId;  // stored; no row at all when both are "-"
    std::optional<std::string> new_username, new_studentId;
    bool hands_change;
  };
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {"another student", "ada", "stu-1", "dan", "stu-2", true},
      {"letter case only", "Ada", "stu-1", "ADA", "stu-1", false},
      {"letters beyond A-Z in another case", "ÉMILE", none, "émile", none, false},
      {"same name, another student id", "ada", "stu-1", "ada", "stu-9", true},
      {"a student id only on one side", "ada", none, "ada", "stu-1", false},
      {"the owner removed", "ada", "stu-1", none, none, true},
      {"a first owner", none, none, "dan", "stu-2", false},
      {"the same owner", "ada", "stu-1", "ada", "stu-1", false},
      {"a new seat", "-", "-", "dan", "stu-2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so no row or PIN state carries over from the case
    // before.
    exec("DELETE FROM Seat");
    if (c.username != "-") {
      Seat before = seat("A", 1, c.username);
      before.studentId = c.studentId;
      before.fullName = "Old Name";
      run(upsert_seats(db, {before}, clock));
      // PIN state is set after the first upsert, so the second upsert shows whether it is kept or
      // cleared.
      exec(
          "UPDATE Seat SET pinHash = '$argon2id$v=19$old', pinFails = 2, "
          "pinLockedUntil = '2026-03-01T09:05:00.000Z' WHERE id = 'A'");
    }
    Seat after = seat("A", 7, c.new_username);
    after.studentId = c.new_studentId;
    // Seat B rides along to show that a batch returns a Handover only for the seat whose owner
    // changed.
    std::vector<Handover> handed = run(upsert_seats(db, {after, seat("B", 2, "bola")}, clock));

    std::optional<Seat> stored = run(seat_by_id(db, "A"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->username, c.new_username);
    if (c.hands_change) {
      ASSERT_EQ(handed.size(), 1u);
      // The Handover carries the new seat number 7, but the old username and the old full name.
      EXPECT_EQ(handed[0], (Handover{.seatId = "A",
                                     .number = 7,
                                     .oldUsername = *c.username,
                                     .oldFullName = "Old Name",
                                     .newUsername = c.new_username}));
      EXPECT_EQ(stored->pinHash, std::nullopt);
      EXPECT_EQ(stored->pinFails, 0);
      EXPECT_EQ(stored->pinLockedUntil, std::nullopt);
    } else {
      EXPECT_TRUE(handed.empty());
      // A new seat had no PIN to keep, so only an existing row is checked.
      if (c.username != "-") {
        EXPECT_EQ(stored->pinHash, "$argon2id$v=19$old");
        EXPECT_EQ(stored->pinFails, 2);
      }
    }
  }
}

// set_seat_spelling writes spellingJson, stamps updatedAt from the clock and returns whether a row
// matched. unsent_results_by_seat counts, for the seats asked, the sessions that are finished and
// not uploaded.
TEST_F(SeatOps, ASpellingIsStoredAloneAndUnsentResultsCountBySeat) {
  Seat ada = seat("A", 1, "dan");
  ada.fullName = "Dan New";
  run(upsert_seats(db, {ada}, clock));
  EXPECT_TRUE(run(set_seat_spelling(db, "A", R"({"newName":"Dan Neu","status":"pending"})", clock)));
  Seat expected = ada;
  expected.spellingJson = R"({"newName":"Dan Neu","status":"pending"})";
  EXPECT_EQ(run(seat_by_id(db, "A")), expected);
  // Reading 1, because reading 0 went to the upsert.
  EXPECT_EQ(scalar("SELECT updatedAt FROM Seat WHERE id = 'A'"), clock->store_text(1));
  // An unknown id returns false and creates no seat.
  EXPECT_FALSE(run(set_seat_spelling(db, "nope", std::nullopt, clock)));
  EXPECT_EQ(run(all_seats(db)).size(), 1u);

  // Finished and not uploaded: counted; running or uploaded: not.
  exec(
      "INSERT INTO Session (id, surface, seatId, configJson, questionIdsJson, answersJson, typedJson, "
      "startedAt, durationSec, status, uploadedAt) VALUES "
      "('1', 'learn', 'A', '{}', '[]', '{}', '{}', 't', 60, 'submitted', NULL),"
      "('2', 'learn', 'A', '{}', '[]', '{}', '{}', 't', 60, 'auto_submitted', NULL),"
      "('3', 'learn', 'A', '{}', '[]', '{}', '{}', 't', 60, 'in_progress', NULL),"
      "('4', 'learn', 'A', '{}', '[]', '{}', '{}', 't', 60, 'submitted', 'u'),"
      "('5', 'learn', 'B', '{}', '[]', '{}', '{}', 't', 60, 'submitted', NULL)");
  // A counts sessions 1 and 2. B's unsent row is not asked for, and C, with no sessions, is left
  // out of the map rather than given a zero.
  auto counts = run(unsent_results_by_seat(db, {"A", "C"}));
  EXPECT_EQ(counts, (std::unordered_map<std::string, std::int64_t>{{"A", 2}}));
}

}  // namespace
}  // namespace vellix::db
