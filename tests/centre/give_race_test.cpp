// A give that no late reply undoes: a check-in whose request left before a
// give (or a spelling request) stores nothing of the seats that give wrote,
// whenever its reply lands; the next check-in brings them. One give of a
// seat at a time. The fake cloud builds a check-in's reply when the request
// arrives and holds it as long as the test says, as a slow link would. Over
// a real store and, for learners, the real learner server on 127.0.0.1.

#include "handover_fixture.hpp"

namespace vellix::centre::handover {
namespace {

using namespace std::chrono_literals;

// What a learner of the seat relies on, as stored.
struct SeatState {
  std::optional<std::string> username;
  std::optional<std::string> studentId;
  std::optional<std::string> pinHash;
  std::int64_t ownerEra = 0;
  std::optional<std::string> spellingJson;
  bool operator==(const SeatState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SeatState& s) {
  return out << s.username.value_or("-") << "/" << s.studentId.value_or("-") << " era " << s.ownerEra
             << (s.pinHash ? " with a PIN" : " without a PIN") << " spelling "
             << s.spellingJson.value_or("-");
}

class GiveRaceTest : public SeatHandoverTest {
 protected:
  // Whatever an assertion cut short: held replies let go.
  void TearDown() override {
    cloud.release("desktopCheckIn");
    cloud.release("desktopSeatsAssign");
    SeatHandoverTest::TearDown();
  }

  SeatState state_of(const std::string& id) {
    std::optional<db::Seat> s = seat(id);
    if (!s) return SeatState{};
    return SeatState{s->username, s->studentId, s->pinHash, s->ownerEra, s->spellingJson};
  }

  // A check-in whose reply the cloud holds once it has been built.
  std::future<sync::CheckInSummary> held_check_in() {
    cloud.hold("desktopCheckIn");
    const std::size_t before = cloud.requests("desktopCheckIn").size();
    std::future<sync::CheckInSummary> checking =
        boost::asio::co_spawn(rt.executor(), sync::run_check_in(app), boost::asio::use_future);
    EXPECT_TRUE(testing::eventually([&] { return cloud.requests("desktopCheckIn").size() > before; }));
    return checking;
  }

  // The task's outcome once it has ended (a test failure past 30 s).
  template <class T>
  static T landed(std::future<T>& task) {
    if (task.wait_for(30s) != std::future_status::ready) throw std::runtime_error("still waiting after 30 s");
    return task.get();
  }

  std::future<std::vector<records::SeatCredential>> give_later(std::vector<records::NewOwner> rows) {
    return boost::asio::co_spawn(rt.executor(), commands::assign_seats(app, std::move(rows)),
                                 boost::asio::use_future);
  }
};

// The automatic check-in's reply is held while the centre gives the empty
// seat 2 to Dan and seat 1 (Ada's, who sits nothing) to Eve; both sign in
// with their slips and start exams. The reply, built before the gives,
// lands: neither seat, PIN, era, sign-in nor exam changes, and the next
// check-in changes nothing either.
TEST_F(GiveRaceTest, AHeldCheckInReplyUndoesNoGive) {
  start_server();
  std::future<sync::CheckInSummary> checking = held_check_in();

  std::vector<records::SeatCredential> to_dan = give("s2", "Dan Obi", "dan");
  std::vector<records::SeatCredential> to_eve = give("s1", "Eve Ade", "eve");
  ASSERT_EQ(to_dan.size(), 1u);
  ASSERT_EQ(to_eve.size(), 1u);
  const std::string dan = signed_in("dan", to_dan[0].pin.expose());
  const std::string eve = signed_in("eve", to_eve[0].pin.expose());
  const std::string dans_exam = started(dan);
  const std::string eves_exam = started(eve);
  ASSERT_FALSE(dans_exam.empty());
  ASSERT_FALSE(eves_exam.empty());
  const SeatState s1 = state_of("s1");
  const SeatState s2 = state_of("s2");
  EXPECT_EQ(s1.username, "eve");
  EXPECT_EQ(s1.ownerEra, 1);
  EXPECT_EQ(s2.username, "dan");
  EXPECT_EQ(s2.ownerEra, 0);

  cloud.release("desktopCheckIn");
  ASSERT_EQ(checking.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(checking.get().seatsUpdated, 2) << "the reply's seats are still counted";

  auto unchanged = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(state_of("s1"), s1);
    EXPECT_EQ(state_of("s2"), s2);
    EXPECT_EQ(session(dans_exam).status, "in_progress");
    EXPECT_EQ(session(eves_exam).status, "in_progress");
    EXPECT_EQ(answer(dan, dans_exam, "p1"), 200);
    EXPECT_EQ(answer(eve, eves_exam, "p1"), 200);
    EXPECT_TRUE(pin_works("s2", to_dan[0].pin.expose()));
    EXPECT_TRUE(pin_works("s1", to_eve[0].pin.expose()));
  };
  unchanged("after the held reply");
  cloud.clear_requests();
  run(sync::run_check_in(app));
  unchanged("after the next check-in");
  const cloud::HttpResult results = learner_call("GET", "/api/results", {}, dan);
  EXPECT_EQ(results.status, 200) << results.body;
}

// A spelling request made while a check-in's reply is held stays stored
// when that reply lands; the next check-in brings the cloud's own state of
// the request.
TEST_F(GiveRaceTest, ASpellingRequestOutlivesAHeldCheckInReply) {
  std::future<sync::CheckInSummary> checking = held_check_in();
  records::SeatView view = run(commands::request_spelling(app, "s1", "Ada Kingg", std::nullopt));
  ASSERT_TRUE(view.spellingRequest);
  const SeatState requested = state_of("s1");
  ASSERT_TRUE(requested.spellingJson);

  cloud.release("desktopCheckIn");
  ASSERT_EQ(checking.wait_for(30s), std::future_status::ready);
  checking.get();
  EXPECT_EQ(state_of("s1"), requested);

  run(sync::run_check_in(app));
  EXPECT_EQ(state_of("s1"), requested);
  const std::optional<db::Seat> s1 = seat("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(records::seat_view(*s1).spellingRequest,
            (records::SpellingRequest{.newName = "Ada Kingg", .status = "pending"}));
}

// Two gives of seat 2 at once, the cloud holding the first one's reply: the
// second is refused before it reaches the cloud, and so is a give naming
// seat 2 beside a free seat, whose seat is left unmarked (all or none).
// The store and the cloud then name the same student, whose slip signs in.
TEST_F(GiveRaceTest, OneGiveOfASeatAtATime) {
  start_server();
  cloud.hold("desktopSeatsAssign");
  cloud.clear_requests();
  std::future<std::vector<records::SeatCredential>> first =
      give_later({{.seatId = "s2", .fullName = "Dan Obi", .username = "dan"}});
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopSeatsAssign").size() == 1; }));

  // Each refused at once (a give that went on would wait for the held
  // cloud).
  const std::vector<std::vector<records::NewOwner>> others = {
      {{.seatId = "s2", .fullName = "Eve Ade", .username = "eve"}},
      {{.seatId = "s1", .fullName = "Fay Uba", .username = "fay"},
       {.seatId = "s2", .fullName = "Eve Ade", .username = "eve"}},
  };
  for (const std::vector<records::NewOwner>& rows : others) {
    std::future<std::string> second = give_in_background(rows);
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "the second give went on to the cloud";
    EXPECT_EQ(second.get(), "Seat 2 is being given already. Try again when that has finished.");
  }
  EXPECT_FALSE(app->seat_being_given("s1")) << "a refused give marks no seat";
  EXPECT_EQ(learner_call("GET", "/api/me", {}, signed_in("ada.k", kAdaPin)).status, 200);
  EXPECT_EQ(cloud.requests("desktopSeatsAssign").size(), 1u);
  EXPECT_TRUE(cloud.requests("desktopCheckIn").empty());

  cloud.release("desktopSeatsAssign");
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  std::vector<records::SeatCredential> given = first.get();
  ASSERT_EQ(given.size(), 1u);
  EXPECT_FALSE(app->seat_being_given("s2"));
  EXPECT_EQ(seat("s2")->username, "dan");
  const std::optional<Json> centre = cloud.centre("ada");
  ASSERT_TRUE(centre);
  EXPECT_EQ((*centre)["seats"][1]["id"], "s2");
  EXPECT_EQ((*centre)["seats"][1]["username"], "dan");
  EXPECT_EQ(learner_sign_in("dan", given[0].pin.expose()).status, 200);
}

// A check-in already under way when a give begins (its request left before
// the give marked seat 1; the cloud has since recorded the seat as Zed's
// elsewhere) lands while the give waits for the cloud: it stores nothing of
// the seat being given, so the seat stays as the give read it, and the
// give makes one change of hands.
TEST_F(GiveRaceTest, ACheckInUnderWayWhenAGiveBeginsStoresNothingOfItsSeats) {
  cloud.set_centre("ada", testing::fake_centre(Json::array(
                              {testing::fake_seat("s1", 1, "zed", "Zed Uba"), testing::fake_seat("s2", 2)})));
  std::future<sync::CheckInSummary> checking = held_check_in();
  cloud.hold("desktopSeatsAssign");
  std::future<std::vector<records::SeatCredential>> giving =
      give_later({{.seatId = "s1", .fullName = "Eve Ade", .username = "eve"}});
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopSeatsAssign").size() == 1; }));
  const SeatState read_by_the_give = state_of("s1");
  ASSERT_EQ(read_by_the_give.username, "ada.k");

  cloud.release("desktopCheckIn");
  landed(checking);
  EXPECT_EQ(state_of("s1"), read_by_the_give) << "a check-in under way stored a seat being given";

  cloud.release("desktopSeatsAssign");
  const std::vector<records::SeatCredential> slips = landed(giving);
  ASSERT_EQ(slips.size(), 1u);
  EXPECT_EQ(state_of("s1").username, "eve");
  EXPECT_EQ(state_of("s1").ownerEra, 1) << "one change of hands, Ada to Eve";
  EXPECT_TRUE(pin_works("s1", slips[0].pin.expose()));
}

// A check-in whose request leaves after a give has marked seat 1 (Ada to
// Eve) but reaches the cloud before the give does (the give waits at the
// seat's start lock) is held; the give goes through; then the check-in's
// reply, which still has Ada on the seat, lands: it stores nothing over the
// give, and Eve's slip still opens the seat.
TEST_F(GiveRaceTest, ACheckInSentDuringAGiveStoresNothingOverItsStore) {
  start_server();
  std::future<std::vector<records::SeatCredential>> giving;
  std::future<sync::CheckInSummary> checking;
  {
    KeyedAsyncMutex::Guard starts =
        run(app->start_locks.lock(start_lock_key(exam::kLearnSurface, std::string("s1"))));
    giving = give_later({{.seatId = "s1", .fullName = "Eve Ade", .username = "eve"}});
    ASSERT_TRUE(testing::eventually([&] { return app->seat_being_given("s1"); }));
    checking = held_check_in();
  }
  const std::vector<records::SeatCredential> slips = landed(giving);
  ASSERT_EQ(slips.size(), 1u);
  const SeatState given = state_of("s1");
  ASSERT_EQ(given.username, "eve");

  cloud.release("desktopCheckIn");
  landed(checking);
  EXPECT_EQ(state_of("s1"), given) << "a check-in's older reply stored over the give";
  EXPECT_TRUE(pin_works("s1", slips[0].pin.expose()));
  EXPECT_EQ(learner_sign_in("eve", slips[0].pin.expose()).status, 200);
}

}  // namespace
}  // namespace vellix::centre::handover
