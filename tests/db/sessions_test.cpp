/*
 * Exercises the session store: inserting and reading sessions, finding the running one for a
 * surface and seat, listing finished and unsent ones, guarded progress writes, upload marks, cloud
 * results and practice counts. The helpers build running sessions (in_progress, started at a given
 * time) and finished ones (started at 08:00, submitted at a given time, with a result). All
 * timestamps are same-day strings of one fixed width, so ordering by text follows time. A
 * Tenure{era, username} narrows reads to one owner of a seat, checked against each row's username
 * and ownerEra.
 */
#include "db/sessions.hpp"

#include <gtest/gtest.h>

#include "store_fixture.hpp"

namespace vellix::db {
namespace {

using testing::StoreFixture;

// Expands "HH:MM" to a full UTC timestamp on one fixed day, for example "09:05" to
// "…T09:05:00.000Z"; zero padding keeps text order equal to time order.
std::string t(const char* hhmm) { return std::string("2026-03-01T") + hhmm + ":00.000Z"; }

// Fixed config, two question ids, empty answers and an hour's duration; the optional fields stay
// unset, so they round-trip as NULL.
Session running(std::string id, std::string surface, std::optional<std::string> seat, const char* started) {
  Session s;
  s.id = std::move(id);
  s.surface = std::move(surface);
  s.seatId = std::move(seat);
  s.configJson = R"({"exam":"jamb"})";
  s.questionIdsJson = R"(["q1","q2"])";
  s.answersJson = "{}";
  s.typedJson = "{}";
  s.startedAt = t(started);
  s.durationSec = 3600;
  s.status = "in_progress";
  return s;
}

// The start is always 08:00, whatever the submit time, which the practice-count tests below rely
// on.
Session finished(std::string id, std::string surface, std::optional<std::string> seat, const char* submitted,
                 const char* status = "submitted") {
  Session s = running(std::move(id), std::move(surface), std::move(seat), "08:00");
  s.status = status;
  s.submittedAt = t(submitted);
  s.resultJson = R"({"total":10})";
  return s;
}

std::vector<std::string> ids(const std::vector<Session>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

class SessionOps : public StoreFixture {
 protected:
  void insert(std::initializer_list<Session> list) {
    for (const auto& s : list) run(insert_session(db, s));
  }
  // A missing id records a failure but still returns a default Session, so later comparisons fail
  // instead of throwing.
  Session get(const std::string& id) {
    auto s = run(get_session(db, id));
    EXPECT_TRUE(s.has_value()) << id;
    return s.value_or(Session{});
  }
};

// Every field of a fully set session survives insert and get; a second insert with the same id
// throws and leaves the first row untouched.
TEST_F(SessionOps, InsertedRowsReadBackWholeAndDuplicatesAreRefused) {
  Session full = finished("full", "learn", "seat-1", "10:00", "auto_submitted");
  full.username = "ada";
  full.displayName = "Ada Obi";
  full.answersJson = R"({"q1":2})";
  full.typedJson = R"({"q2":"x"})";
  full.current = 1;
  full.timeUsedSec = 12.5;
  full.theoryJson = "{}";
  full.uploadedAt = t("11:00");
  full.serverSessionId = "srv-1";
  full.machine = "Lab PC";
  Session sparse = running("sparse", "me", std::nullopt, "09:00");
  insert({full, sparse});

  EXPECT_EQ(get("full"), full);
  EXPECT_EQ(get("sparse"), sparse);  // absent optionals read back absent: stored as NULL
  EXPECT_EQ(run(get_session(db, "nope")), std::nullopt);

  Session again = sparse;
  again.surface = "learn";
  // Only the surface differs, yet the insert throws.
  EXPECT_THROW(run(insert_session(db, again)), SQLite::Exception);
  EXPECT_EQ(get("sparse"), sparse);
}

// active_session returns the latest-started in_progress session of a surface. A seat narrows it to
// that seat; without one, any session of the surface may be returned.
TEST_F(SessionOps, ActiveSessionIsTheNewestRunningOneOfSurfaceAndSeat) {
  insert({
      running("s1-old", "learn", "s1", "09:00"),
      running("s1-new", "learn", "s1", "09:05"),
      running("s2", "learn", "s2", "09:10"),
      finished("s1-done", "learn", "s1", "09:20"),
      running("me", "me", std::nullopt, "08:00"),
      finished("me-done", "me", std::nullopt, "09:30"),
  });
  struct Case {
    const char* surface;
    std::optional<std::string> seat;
    std::optional<std::string> expected;
  };
  // s1-new wins over s1-old by its later start, and s1-done is skipped because it is finished; no
  // "me" session has a seat, so asking with s1 finds nothing.
  for (const Case& c : std::vector<Case>{
           {"learn", "s1", "s1-new"},
           {"learn", "s2", "s2"},
           {"learn", std::nullopt, "s2"},  // without a seat, seated sessions count
           {"me", std::nullopt, "me"},
           {"me", "s1", std::nullopt},
           {"learn", "s3", std::nullopt},
       }) {
    auto got = run(active_session(db, c.surface, c.seat));
    EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.expected)
        << c.surface << " " << c.seat.value_or("-");
  }
}

// save_progress, set_time_used and finish_session change a row only while it is in_progress; on a
// finished or missing row they return normally and write nothing.
TEST_F(SessionOps, GuardedWritesChangeARunningSessionOnly) {
  insert({running("s", "learn", "s1", "09:00")});

  run(save_progress(db, "s", R"({"q1":2})", R"({"q2":"abc"})", 1, 12.5));
  Session s = get("s");
  EXPECT_EQ(s.answersJson, R"({"q1":2})");
  EXPECT_EQ(s.typedJson, R"({"q2":"abc"})");
  EXPECT_EQ(s.current, 1);
  EXPECT_EQ(s.timeUsedSec, 12.5);

  run(set_time_used(db, "s", 20.25));
  EXPECT_EQ(get("s").timeUsedSec, 20.25);

  // finish_session also overwrites timeUsedSec with its last argument, 3600 here.
  run(finish_session(db, "s", "auto_submitted", t("10:00"), R"({"total":3})", 3600));
  const Session done = get("s");
  EXPECT_EQ(done.status, "auto_submitted");
  EXPECT_EQ(done.submittedAt, t("10:00"));
  EXPECT_EQ(done.resultJson, R"({"total":3})");
  EXPECT_EQ(done.timeUsedSec, 3600);

  // Every guarded write on the finished session (or on no session) succeeds
  // and changes nothing; a second finish keeps the first one's values.
  run(save_progress(db, "s", R"({"q1":4})", "{}", 0, 1));
  run(set_time_used(db, "s", 1));
  run(finish_session(db, "s", "submitted", t("10:05"), R"({"total":9})", 5));
  run(save_progress(db, "nope", "{}", "{}", 0, 1));
  EXPECT_EQ(get("s"), done);
}

// Seat s1 passed, in era 0 (before eras were kept), from Ada to Dan, then,
// as era 1, to a new student under the username "ada" again. Asked with a
// tenure, each reads only the sessions they sat themselves: in era 0 by
// name under the one folding (a change of letter case is no other person),
// in era 1 by era alone; asked without one, the whole seat's.
TEST_F(SessionOps, ATenureNarrowsEveryReadToTheSessionsOfThatPerson) {
  // Returns a copy with username and ownerEra set, era 0 unless one is given.
  auto of = [](Session s, const char* username, std::int64_t era = 0) {
    s.username = username;
    s.ownerEra = era;
    return s;
  };
  // Starting at 09:40, later than the 08:00 every other finished session gets, lets the practice
  // count's latest start pick this row out.
  Session ada_done = of(finished("ada-done", "learn", "s1", "10:00"), "ada");
  ada_done.startedAt = t("09:40");
  insert({
      ada_done,
      of(running("ada-run", "learn", "s1", "10:10"), "ADA"),
      of(finished("dan-done", "learn", "s1", "10:30"), "dan"),
      of(running("dan-run", "learn", "s1", "10:20"), "dan"),
      of(running("dan-other-seat", "learn", "s2", "10:40"), "dan"),
      of(running("ada-desk", "me", std::nullopt, "10:50"), "ada"),
      running("no-name", "learn", "s1", "11:00"),
      of(finished("emile-done", "learn", "s3", "10:00"), "\u00c9mile"),
      of(finished("new-ada-done", "learn", "s1", "11:30"), "ada", 1),
      of(running("new-ada-run", "learn", "s1", "11:20"), "Ada", 1),
  });
  struct Active {
    const char* surface;
    std::optional<std::string> seat;
    std::optional<Tenure> tenure;
    std::optional<std::string> expected;
  };
  // In era 0 the tenure's username is matched case-insensitively, so "ada" and "Ada" find the row
  // stored as "ADA" and pass over the era-1 rows. In era 1 any username finds that era's running
  // row. The no-name row, with no username, matches no tenure, even though it is the latest
  // running row of era 0.
  for (const Active& c : std::vector<Active>{
           {"learn", "s1", Tenure{0, "ada"}, "ada-run"},  // stored as "ADA"
           {"learn", "s1", Tenure{0, "Ada"}, "ada-run"},
           {"learn", "s1", Tenure{0, "dan"}, "dan-run"},
           {"learn", "s1", Tenure{0, "eve"}, std::nullopt},
           {"learn", "s1", Tenure{1, "ada"}, "new-ada-run"},
           {"learn", "s1", Tenure{1, "anyone"}, "new-ada-run"},  // one owner an era
           {"learn", "s1", Tenure{2, "ada"}, std::nullopt},
           {"learn", "s1", std::nullopt, "new-ada-run"},
           {"learn", "s2", Tenure{0, "ada"}, std::nullopt},
           {"learn", std::nullopt, Tenure{0, "DAN"}, "dan-other-seat"},
           {"me", std::nullopt, Tenure{0, "ada"}, "ada-desk"},
       }) {
    auto got = run(active_session(db, c.surface, c.seat, c.tenure));
    EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.expected)
        << c.surface << " " << c.seat.value_or("-") << " "
        << (c.tenure ? std::to_string(c.tenure->era) + "/" + c.tenure->username : "-");
  }

  using List = std::vector<std::string>;
  // Finished lists come newest submit first, as the untenured list shows: 11:30, 10:30, then
  // 10:00.
  EXPECT_EQ(ids(run(finished_sessions(db, "learn", "s1", 200, Tenure{0, "ADA"}))), List{"ada-done"});
  EXPECT_EQ(ids(run(finished_sessions(db, "learn", "s1", 200, Tenure{0, "dan"}))), List{"dan-done"});
  EXPECT_EQ(ids(run(finished_sessions(db, "learn", "s1", 200, Tenure{1, "ada"}))), List{"new-ada-done"});
  EXPECT_EQ(ids(run(finished_sessions(db, "learn", "s1", 200))), (List{"new-ada-done", "dan-done", "ada-done"}));
  // Folding reaches beyond A-Z: "éMILE" matches the stored "Émile".
  EXPECT_EQ(ids(run(finished_sessions(db, "learn", "s3", 200, Tenure{0, "\u00e9MILE"}))), List{"emile-done"});
  EXPECT_TRUE(run(finished_sessions(db, "learn", "s2", 200, Tenure{0, "dan"})).empty());
  // The tenure's parameters come before the limit's.
  EXPECT_EQ(ids(run(finished_sessions(db, "learn", "s1", 1, std::nullopt))), List{"new-ada-done"});

  // read_seat_practice_count takes a Connection, so it runs inside db.read. It counts a seat's
  // finished sessions and gives the latest start among them; without a tenure, s1's three finished
  // rows give 3 and 09:40.
  auto practice = [&](std::optional<Tenure> tenure) {
    return run(db.read([tenure](Connection& conn) { return read_seat_practice_count(conn, "s1", tenure); }));
  };
  EXPECT_EQ(practice(Tenure{0, "Ada"}), (PracticeCount{1, t("09:40")}));
  EXPECT_EQ(practice(Tenure{0, "dan"}), (PracticeCount{1, t("08:00")}));
  EXPECT_EQ(practice(Tenure{0, "eve"}), (PracticeCount{0, std::nullopt}));
  EXPECT_EQ(practice(Tenure{1, "ada"}), (PracticeCount{1, t("08:00")}));
  EXPECT_EQ(practice(std::nullopt), (PracticeCount{3, t("09:40")}));

  // of_tenure says the same of a row in hand.
  EXPECT_TRUE(of_tenure(get("ada-run"), Tenure{0, "ada"}));
  EXPECT_FALSE(of_tenure(get("ada-run"), Tenure{1, "ada"}));
  EXPECT_FALSE(of_tenure(get("no-name"), Tenure{0, "ada"}));
  // A row of era 1 matches whatever username the tenure carries.
  EXPECT_TRUE(of_tenure(get("new-ada-run"), Tenure{1, "someone"}));
}

// finished_sessions takes an optional surface, an optional seat and a limit. Running rows never
// appear, auto_submitted counts as finished, and the newest submittedAt comes first.
TEST_F(SessionOps, FinishedSessionsFilterNewestFirstWithinTheLimit) {
  insert({
      finished("m1", "me", std::nullopt, "10:01"),
      finished("m2", "me", std::nullopt, "10:03"),
      running("m3", "me", std::nullopt, "10:00"),
      finished("l1", "learn", "s1", "10:02"),
      finished("l2", "learn", "s1", "10:05"),
      finished("l3", "learn", "s2", "10:04", "auto_submitted"),
      running("l4", "learn", "s1", "10:00"),
  });
  struct Case {
    std::optional<std::string> surface, seat;
    std::int64_t limit;
    std::vector<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"me", std::nullopt, 200, {"m2", "m1"}},
           {"learn", "s1", 200, {"l2", "l1"}},
           {"learn", std::nullopt, 200, {"l2", "l3", "l1"}},
           {std::nullopt, "s1", 200, {"l2", "l1"}},
           {std::nullopt, std::nullopt, 200, {"l2", "l3", "m2", "l1", "m1"}},
           {std::nullopt, std::nullopt, 2, {"l2", "l3"}},
           {"learn", "s1", 1, {"l2"}},
       }) {
    EXPECT_EQ(ids(run(finished_sessions(db, c.surface, c.seat, c.limit))), c.expected)
        << c.surface.value_or("-") << " " << c.seat.value_or("-") << " " << c.limit;
  }
}

// unsent_sessions lists finished rows without uploadedAt, oldest submit first, up to the limit;
// set_uploaded stamps uploadedAt from the clock and stores the server id, which takes the row off
// the list.
TEST_F(SessionOps, UnsentResultsLeaveWhenTheCloudAcknowledgesThem) {
  Session sent = finished("sent", "me", std::nullopt, "10:00");
  sent.uploadedAt = t("10:30");
  insert({finished("later", "me", std::nullopt, "10:02"), finished("first", "learn", "s1", "10:01"),
          running("open", "me", std::nullopt, "09:00"), sent});

  // first (10:01) precedes later (10:02); open is still running, and sent already has uploadedAt.
  EXPECT_EQ(ids(run(unsent_sessions(db, 100))), (std::vector<std::string>{"first", "later"}));
  EXPECT_EQ(ids(run(unsent_sessions(db, 1))), (std::vector<std::string>{"first"}));
  EXPECT_EQ(run(count_unsent_results(db)), 2);

  run(set_uploaded(db, "first", "srv-9", clock));
  Session first = get("first");
  EXPECT_EQ(first.uploadedAt, clock->store_text(0));
  EXPECT_EQ(first.serverSessionId, "srv-9");
  EXPECT_EQ(ids(run(unsent_sessions(db, 100))), (std::vector<std::string>{"later"}));
  EXPECT_EQ(run(count_unsent_results(db)), 1);

  // An unknown id raises no error and changes nothing.
  run(set_uploaded(db, "nope", "srv-0", clock));
  EXPECT_EQ(run(count_unsent_results(db)), 1);
}

// Unlike the guarded writes, set_session_result overwrites resultJson and theoryJson whatever the
// status; a nullopt theory clears the stored one.
TEST_F(SessionOps, CloudResultsAreWrittenWhateverTheStatus) {
  insert({finished("s", "me", std::nullopt, "10:00"), running("r", "me", std::nullopt, "09:00")});

  run(set_session_result(db, "s", R"({"total":12})", R"({"q2":{"score":2}})"));
  EXPECT_EQ(get("s").resultJson, R"({"total":12})");
  EXPECT_EQ(get("s").theoryJson, R"({"q2":{"score":2}})");
  run(set_session_result(db, "s", R"({"total":10})", std::nullopt));
  EXPECT_EQ(get("s").theoryJson, std::nullopt);

  run(set_session_result(db, "r", R"({"total":1})", std::nullopt));
  EXPECT_EQ(get("r").resultJson, R"({"total":1})");
  EXPECT_EQ(get("r").status, "in_progress");

  // An unknown id returns without throwing.
  run(set_session_result(db, "nope", "{}", std::nullopt));
}

// The seats' figures count each seat's owner now: s1's owner "ada" (era 0,
// a former owner's "dan" left out), s2 in its era 1 (the era-0 rows of a
// former owner under the same username left out).
TEST_F(SessionOps, PracticeCountsCoverTheFinishedSessionsOfEachSeatsOwnerNow) {
  // The seats are inserted by SQL so that ownerEra can be set directly: s1 in era 0 under "Ada",
  // s2 in era 1, and s3, whose only session is running.
  exec("INSERT INTO Seat (id, number, username, ownerEra, updatedAt) VALUES ('s1', 1, 'Ada', 0, ''), "
       "('s2', 2, 'bo', 1, ''), ('s3', 3, 'cy', 0, '')");
  auto of = [](Session s, const char* username, std::int64_t era = 0) {
    s.username = username;
    s.ownerEra = era;
    return s;
  };
  insert({
      of(finished("a", "learn", "s1", "10:00"), "ada"),
      of(finished("b", "learn", "s1", "11:00"), "ADA"),
      of(finished("dan", "learn", "s1", "11:30"), "dan"),
      of(finished("c", "learn", "s2", "10:30", "auto_submitted"), "bo", 1),
      of(finished("c-before", "learn", "s2", "10:20"), "bo", 0),
      of(finished("d", "me", std::nullopt, "10:00"), "ada"),
      of(running("e", "learn", "s3", "12:00"), "cy"),
      of(finished("gone", "learn", "s9", "10:00"), "zed"),  // a seat no longer stored
  });
  // Both s1 sessions were started at 08:00; a later running one must not count.
  insert({of(running("f", "learn", "s1", "12:30"), "ada")});
  // Starting at 09:15, later than a and b, it becomes s1's latest start.
  Session early = of(finished("g", "learn", "s1", "12:00"), "Ada");
  early.startedAt = t("09:15");
  insert({early});

  // s1 counts a, b and g, whose usernames fold to the owner's, but not dan or the running f. s2
  // counts only its era-1 row c. s3, with no finished session, and s9, no longer stored, get no
  // entry.
  PracticeCounts expected{{"s1", {3, t("09:15")}}, {"s2", {1, t("08:00")}}};
  EXPECT_EQ(run(seat_practice_counts(db)), expected);
}

}  // namespace
}  // namespace vellix::db
