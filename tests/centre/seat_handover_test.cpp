// A seat that passes from one student to another, by seat assignment or by
// a check-in that brings a new owner from the cloud. Assignment shuts the
// seat while it runs (its learners refused, nobody signs in), refuses while
// the owner sits an exam and changes nothing when it is refused; her results
// reach the cloud first; only then does the seat start afresh (her sign-in
// ended, her PIN gone, its owner era raised). Over a real store, the
// in-process fake cloud and, for learners, the real learner server on
// 127.0.0.1.

#include "handover_fixture.hpp"

namespace vellix::centre::handover {
namespace {

using namespace std::chrono_literals;

// The owner sits an exam: the give is refused with nothing changed (nothing
// sent, her exam, sign-in and PIN as they were). Once the centre has ended
// her exam the give goes through: her results reach the cloud before the
// seat does, and only then does her sign-in end and her PIN stop working.
TEST_F(SeatHandoverTest, ASittingOwnerRefusesTheGiveAndOnceHerExamIsEndedItGoesThrough) {
  start_server();
  store(adas_exam("ada-done", false));
  std::string token = signed_in("ada.k", kAdaPin);
  const std::string exam = started(token);
  ASSERT_EQ(answer(token, exam, "p1"), 200);
  cloud.clear_requests();

  EXPECT_EQ(give_outcome("s1", "Dan New", "dan"),
            "Seat 1: Ada King is sitting an exam. End it, then give the seat again.");
  EXPECT_TRUE(cloud.requests().empty()) << "a refused give sends nothing";
  EXPECT_EQ(session(exam).status, "in_progress");
  EXPECT_EQ(answer(token, exam, "p2"), 200) << "she goes on with her exam";
  EXPECT_EQ(learner_call("GET", "/api/me", {}, token).status, 200);
  EXPECT_TRUE(pin_works("s1", kAdaPin));
  EXPECT_EQ(seat("s1")->username, "ada.k");
  EXPECT_EQ(seat("s1")->ownerEra, 0);
  EXPECT_FALSE(seat_assigned_logged());
  EXPECT_EQ(unsent_ids(), std::vector<std::string>{"ada-done"});

  // The centre ends her exam; she signs in again, with nothing running.
  EXPECT_EQ(run(commands::end_learner(app, "s1")), 1);
  EXPECT_EQ(session(exam).status, "auto_submitted");
  token = signed_in("ada.k", kAdaPin);
  cloud.clear_requests();

  std::vector<records::SeatCredential> given = give("s1", "Dan New", " DAN ");
  ASSERT_EQ(given.size(), 1u);
  ASSERT_TRUE(given[0].seat.owner);
  EXPECT_EQ(given[0].seat.owner->username, "dan");
  EXPECT_EQ(given[0].seat.ownerEra, 1);

  // Both her results reached the cloud before the seat was given.
  const std::vector<fake::Recorded> log = cloud.requests();
  const std::optional<std::size_t> assigned = first_of(log, "desktopSeatsAssign");
  ASSERT_TRUE(assigned);
  for (const std::string& id : {std::string("ada-done"), exam}) {
    const std::optional<std::size_t> sent = check_in_carrying(log, id);
    ASSERT_TRUE(sent) << id;
    EXPECT_LT(*sent, *assigned) << id;
  }
  EXPECT_TRUE(unsent_ids().empty());
  EXPECT_EQ(session(exam).username, "ada.k");

  // Her sign-in has ended and her PIN opens the seat no more; Dan's does.
  EXPECT_EQ(learner_call("GET", "/api/me", {}, token).status, 401);
  EXPECT_FALSE(pin_works("s1", kAdaPin));
  EXPECT_TRUE(pin_works("s1", given[0].pin.expose()));
}

// While the cloud is asked to give the seat away, the seat is shut: its
// owner's requests and sign-ins are refused with 409 and store nothing.
// Once the give has gone through, her sign-in has ended.
TEST_F(SeatHandoverTest, WhileTheSeatIsBeingGivenItsOwnerIsRefusedAndStoresNothing) {
  start_server();
  const std::string token = signed_in("ada.k", kAdaPin);
  cloud.hold("desktopSeatsAssign");
  std::future<std::string> giving =
      give_in_background({{.seatId = "s1", .fullName = "Dan New", .username = "dan"}});
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopSeatsAssign").size() == 1; }));

  const cloud::HttpResult start = learner_call("POST", "/api/sessions", kPhysics, token);
  EXPECT_EQ(start.status, 409);
  EXPECT_EQ(start.body, kSeatChangingBody);
  const cloud::HttpResult me = learner_call("GET", "/api/me", {}, token);
  EXPECT_EQ(me.status, 409);
  EXPECT_EQ(me.body, kSeatChangingBody);
  const cloud::HttpResult again = learner_sign_in("ada.k", kAdaPin);
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(Json::parse(again.body)["code"], "SEAT_CHANGING");
  EXPECT_EQ(count("seatId = 's1'"), 0) << "nothing stored while the seat is being given";
  EXPECT_EQ(seat("s1")->pinFails, 0);
  EXPECT_TRUE(app->find_learner(token)) << "still signed in until the cloud has answered";

  cloud.release("desktopSeatsAssign");
  ASSERT_EQ(giving.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(giving.get(), "ok");
  EXPECT_FALSE(app->seat_being_given("s1"));
  EXPECT_EQ(learner_call("GET", "/api/me", {}, token).status, 401);
  const cloud::HttpResult old_pin = learner_sign_in("ada.k", kAdaPin);
  EXPECT_EQ(Json::parse(old_pin.body)["code"], "NO_SEAT");
}

// The start quota counts the starts of the seat's owner: six by Ada leave
// her no seventh, and none of them weighs on the next owner.
TEST_F(SeatHandoverTest, TheStartQuotaIsTheOwnersNotTheSeats) {
  start_server();
  const std::string ada = signed_in("ada.k", kAdaPin);
  std::string last;
  for (int i = 0; i < 6; ++i) last = started(ada);
  const cloud::HttpResult seventh = learner_call("POST", "/api/sessions", kPhysics, ada);
  EXPECT_EQ(seventh.status, 429) << seventh.body;
  ASSERT_EQ(learner_call("POST", "/api/sessions/" + last + "/submit", {}, ada).status, 200);

  std::vector<records::SeatCredential> given = give("s1", "Dan New", "dan");
  ASSERT_EQ(given.size(), 1u);
  const std::string dan = signed_in("dan", given[0].pin.expose());
  const cloud::HttpResult first = learner_call("POST", "/api/sessions", kPhysics, dan);
  EXPECT_EQ(first.status, 200) << first.body;
}

// A give refused, for her unsent results or by the cloud (another row of
// the give included), leaves the seat, its PIN and her sign-in as they
// were.
TEST_F(SeatHandoverTest, AGiveIsRefusedWhileTheOldOwnersResultsCannotBeSent) {
  const std::string refusal =
      "Seat 1 has results of Ada King not yet sent to Vellix. Sync, then give the seat again.";
  struct Refusing {
    const char* name;
    std::function<void(fake::FakeCloud&, bool)> set;  // on, or back off
    std::vector<records::NewOwner> rows;
    std::optional<std::string> text;  // none: the cloud's own refusal
  };
  const std::vector<records::NewOwner> to_dan{{.seatId = "s1", .fullName = "Dan New", .username = "dan"}};
  const std::vector<Refusing> clouds = {
      {"check-in refused",
       [](fake::FakeCloud& f, bool on) {
         if (on) {
           f.set_fault("desktopCheckIn", fake::Fault::error("DOWN", "down"));
         } else {
           f.clear_fault("desktopCheckIn");
         }
       },
       to_dan, refusal},
      {"results never acknowledged", [](fake::FakeCloud& f, bool on) { f.withhold_acks(on); }, to_dan,
       refusal},
      // Last: the check-ins before it send her result.
      {"another row refused by the cloud",
       [](fake::FakeCloud&, bool) {},
       {to_dan[0], {.seatId = "s2", .fullName = "Eve", .username = "!eve"}},
       std::nullopt},
  };
  store(adas_exam("ada-done", false));
  app->put_learner("tok-ada", LearnerSession{.seatId = "s1", .username = "ada.k", .fullName = "Ada King"});
  for (const Refusing& r : clouds) {
    SCOPED_TRACE(r.name);
    r.set(cloud, true);
    cloud.clear_requests();

    std::vector<records::NewOwner> rows = r.rows;
    const std::string said = outcome(commands::assign_seats(app, std::move(rows)));
    if (r.text) {
      EXPECT_EQ(said, *r.text);
      EXPECT_TRUE(cloud.requests("desktopSeatsAssign").empty());
      EXPECT_EQ(unsent_ids(), std::vector<std::string>{"ada-done"});
    } else {
      EXPECT_NE(said, "ok");
      EXPECT_EQ(cloud.requests("desktopSeatsAssign").size(), 1u);
    }
    EXPECT_FALSE(cloud.requests("desktopCheckIn").empty());
    std::optional<db::Seat> s1 = seat("s1");
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->username, "ada.k");
    EXPECT_EQ(s1->ownerEra, 0);
    EXPECT_TRUE(pin_works("s1", kAdaPin));
    EXPECT_TRUE(app->find_learner("tok-ada")) << "her sign-in stands";
    EXPECT_FALSE(app->seat_being_given("s1"));
    EXPECT_FALSE(seat_assigned_logged());
    r.set(cloud, false);
  }

  // The same owner again, whatever the letter case, is refused as well:
  // the cloud may answer another student under her username.
  store(adas_exam("ada-done-2", false));
  cloud.set_fault("desktopCheckIn", fake::Fault::error("DOWN", "down"));
  cloud.clear_requests();
  EXPECT_EQ(give_outcome("s1", "Ada King", "ADA.K"), refusal);
  EXPECT_TRUE(cloud.requests("desktopSeatsAssign").empty());
  EXPECT_EQ(unsent_ids(), std::vector<std::string>{"ada-done-2"});
  EXPECT_TRUE(pin_works("s1", kAdaPin));
  EXPECT_EQ(seat("s1")->ownerEra, 0);
  EXPECT_FALSE(seat_assigned_logged());
}

// Seat 1 given again to the username it holds, while she sits an exam: the
// give is refused as for anyone else, nothing sent and nothing changed.
TEST_F(SeatHandoverTest, GivenAgainToTheUsernameItHoldsWhileSheSitsIsRefused) {
  start_server();
  const std::string token = signed_in("ada.k", kAdaPin);
  const std::string exam = started(token);
  cloud.clear_requests();

  EXPECT_EQ(give_outcome("s1", "Ada King", "ada.k"),
            "Seat 1: Ada King is sitting an exam. End it, then give the seat again.");
  EXPECT_TRUE(cloud.requests().empty());
  EXPECT_EQ(session(exam).status, "in_progress");
  EXPECT_EQ(answer(token, exam, "p1"), 200);
  EXPECT_TRUE(pin_works("s1", kAdaPin));
  EXPECT_EQ(seat("s1")->ownerEra, 0);
  EXPECT_FALSE(seat_assigned_logged());
}

// Seat 1 given again to the username it holds, her result unsent: the
// result goes up before the give. The cloud answers with the student it
// now has under that name: the same one keeps her era and her results; a
// new one (another studentId) starts a new era, stored with its id.
TEST_F(SeatHandoverTest, GivenAgainToTheUsernameItHoldsHerResultsGoFirst) {
  struct Case {
    const char* name;
    std::optional<std::string> cloud_student;  // an account under "ada.k" with this id
    std::string studentId;
    std::int64_t era;
  };
  const std::vector<Case> cases = {
      {"the same student", std::nullopt, "stu-ada.k", 0},
      {"another student under her username", "stu-ada-2", "stu-ada-2", 1},
  };
  start_server();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string done = std::string("done-") + (c.cloud_student ? "2" : "1");
    store(adas_exam(done, false));
    if (c.cloud_student) {
      cloud.add_account({.id = *c.cloud_student,
                         .userName = "ada.k",
                         .password = "pw",
                         .firstName = "Ada",
                         .lastName = "Two"});
    }
    const std::int64_t era_before = seat("s1")->ownerEra;
    cloud.clear_requests();

    std::vector<records::SeatCredential> again = give("s1", "Ada King", "ada.k");
    ASSERT_EQ(again.size(), 1u);
    const std::vector<fake::Recorded> log = cloud.requests();
    const std::optional<std::size_t> sent = check_in_carrying(log, done);
    const std::optional<std::size_t> assigned = first_of(log, "desktopSeatsAssign");
    ASSERT_TRUE(sent);
    ASSERT_TRUE(assigned);
    EXPECT_LT(*sent, *assigned);
    EXPECT_TRUE(unsent_ids().empty());
    EXPECT_EQ(seat("s1")->studentId, c.studentId);
    EXPECT_EQ(seat("s1")->ownerEra, era_before + c.era);
    EXPECT_TRUE(pin_works("s1", again[0].pin.expose()));

    // Her results are hers as long as the student is.
    const std::string token = signed_in("ada.k", again[0].pin.expose());
    const cloud::HttpResult results = learner_call("GET", "/api/results", {}, token);
    ASSERT_EQ(results.status, 200) << results.body;
    const bool listed = results.body.find(done) != std::string::npos;
    EXPECT_EQ(listed, c.era == 0) << results.body;
  }
}

// A give for empty seats only (as the Seats page sends it) that names a
// seat given since the page listed it as empty: refused whole before
// anything is sent or changed; the same give without that seat goes
// through.
TEST_F(SeatHandoverTest, AGiveForEmptySeatsOnlyRefusesASeatThatHasAnOwner) {
  start_server();
  store(adas_exam("ada-done", false));
  const std::string token = signed_in("ada.k", kAdaPin);
  cloud.clear_requests();

  std::vector<records::NewOwner> rows{{.seatId = "s2", .fullName = "Dan New", .username = "dan"},
                                      {.seatId = "s1", .fullName = " Musa Bello ", .username = "musa"}};
  EXPECT_EQ(outcome(commands::assign_seats(app, rows, true)),
            "Seat 1 was given to Ada King after this page opened. Choose another seat for Musa Bello.");
  EXPECT_TRUE(cloud.requests().empty()) << "nothing sent, not even her results";
  EXPECT_EQ(seat("s1")->username, "ada.k");
  EXPECT_EQ(seat("s1")->ownerEra, 0);
  EXPECT_TRUE(pin_works("s1", kAdaPin));
  EXPECT_EQ(seat("s2")->username, std::nullopt);
  EXPECT_EQ(learner_call("GET", "/api/me", {}, token).status, 200);
  EXPECT_FALSE(app->seat_being_given("s1"));
  EXPECT_FALSE(app->seat_being_given("s2"));
  EXPECT_EQ(unsent_ids(), std::vector<std::string>{"ada-done"});
  EXPECT_FALSE(seat_assigned_logged());

  rows.pop_back();
  std::vector<records::SeatCredential> given = run(commands::assign_seats(app, rows, true));
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(seat("s2")->username, "dan");
}

// Older results of other seats go first, a hundred a check-in: the give
// goes on while they fall, and goes through in one command once hers are
// sent.
TEST_F(SeatHandoverTest, ABacklogOfOtherSeatsResultsNeverRefusesAGive) {
  for (int i = 0; i < 150; ++i) {
    db::Session other = adas_exam(fmt::format("bo-{:03}", i), false);
    other.seatId = "s2";
    other.username = "bo";
    other.submittedAt = fmt::format("2026-02-01T08:{:02}:{:02}.000Z", i / 60, i % 60);
    store(other);
  }
  store(adas_exam("ada-done", false));
  cloud.clear_requests();

  std::vector<records::SeatCredential> given = give("s1", "Dan New", "dan");
  ASSERT_EQ(given.size(), 1u);
  const std::vector<fake::Recorded> log = cloud.requests();
  const std::optional<std::size_t> sent = check_in_carrying(log, "ada-done");
  const std::optional<std::size_t> assigned = first_of(log, "desktopSeatsAssign");
  ASSERT_TRUE(sent);
  ASSERT_TRUE(assigned);
  EXPECT_LT(*sent, *assigned);
  EXPECT_EQ(cloud.requests("desktopCheckIn").size(), 2u);
  EXPECT_TRUE(unsent_ids().empty());
}

TEST_F(SeatHandoverTest, ACheckInThatGivesTheSeatToAnotherStudentStartsItAfresh) {
  start_server();
  const cloud::HttpResult signed_in = learner_sign_in("ada.k", kAdaPin);
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string token = Json::parse(signed_in.body)["token"].get<std::string>();
  ASSERT_EQ(learner_call("GET", "/api/me", {}, token).status, 200);
  store(adas_exam("ada-done", false));
  store(adas_exam("ada-run", true));
  run(db::set_pin_fails(app->db, "s1", 2, std::nullopt));

  // The cloud now names Dan as seat 1's owner.
  cloud.set_centre("ada", testing::fake_centre(Json::array(
                              {testing::fake_seat("s1", 1, "dan", "Dan New"), testing::fake_seat("s2", 2)})));
  sync::CheckInSummary summary = run(sync::run_check_in(app));
  EXPECT_EQ(summary.seatsUpdated, 2);

  // Ada's PIN signs in as neither of them; her token is gone.
  const cloud::HttpResult as_ada = learner_sign_in("ada.k", kAdaPin);
  EXPECT_EQ(as_ada.status, 403) << as_ada.body;
  EXPECT_EQ(Json::parse(as_ada.body)["code"], "NO_SEAT");
  const cloud::HttpResult as_dan = learner_sign_in("dan", kAdaPin);
  EXPECT_NE(as_dan.status, 200) << as_dan.body;
  EXPECT_EQ(Json::parse(as_dan.body)["code"], "NO_PIN");
  EXPECT_EQ(learner_call("GET", "/api/me", {}, token).status, 401);
  EXPECT_EQ(app->learner_count(), 0u);

  std::optional<db::Seat> s1 = seat("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->username, "dan");
  EXPECT_EQ(s1->pinHash, std::nullopt);
  EXPECT_EQ(s1->pinFails, 0);
  EXPECT_EQ(s1->ownerEra, 1);

  // Her exams stay hers: the finished one as it was, the running one
  // submitted automatically.
  EXPECT_EQ(session("ada-done").username, "ada.k");
  db::Session ended = session("ada-run");
  EXPECT_EQ(ended.status, "auto_submitted");
  EXPECT_EQ(ended.username, "ada.k");

  // A new PIN for Dan opens the seat for him alone.
  records::SeatCredential reset = run(commands::reset_pin(app, "s1", false));
  const cloud::HttpResult dan = learner_sign_in("dan", reset.pin.expose());
  ASSERT_EQ(dan.status, 200) << dan.body;
}

}  // namespace
}  // namespace vellix::centre::handover
