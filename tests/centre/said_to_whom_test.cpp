// Each change of a seat lands on the student it was for, and whoever it
// ends hears why: a PIN reset tells its learner to ask for her new slip; a
// seat left empty says no more than that her sign-in ended, one given away
// says so, also to her next sign-in; End exam tells of the exam it ended
// however her start raced it; a slip or a spelling request never lands on
// the seat's next owner; one reset or spelling request of a seat at a time;
// a give or spelling request Vellix recorded but this computer could not
// store says so. Over a real store, the in-process fake cloud and the real
// learner server on 127.0.0.1.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <optional>
#include <thread>

#include "commands/account_commands.hpp"
#include "commands/centre_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/room_commands.hpp"
#include "handover_fixture.hpp"
#include "server/auth.hpp"
#include "support/hashing_hold.hpp"
#include "support/task_outcome.hpp"

namespace vellix::centre::handover {
namespace said {

using namespace std::chrono_literals;

std::string signed_out_body(std::string_view error) {
  return Json{{"code", "SIGNED_OUT"}, {"error", error}}.dump();
}

// "{code}: {error}" of a learner's refusal.
std::string refusal(const cloud::HttpResult& r) {
  const Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("code")) return std::to_string(r.status) + " " + r.body;
  return body["code"].get<std::string>() + ": " + body["error"].get<std::string>();
}
std::string no_seat(std::string_view error) { return "NO_SEAT: " + std::string(error); }

constexpr char kNoSeatText[] =
    "This username has no seat at this centre. Check the spelling, or ask your centre.";

class SaidToWhomTest : public SeatHandoverTest {
 protected:
  void TearDown() override {
    release_held_seat_calls();
    hashing.release();
    SeatHandoverTest::TearDown();
  }

  // A check-in that leaves seat 1 to `username` (none: empty), as the cloud
  // has it now.
  void check_in_with_seat_one(std::optional<std::string> username, std::optional<std::string> full = {}) {
    cloud.set_centre("ada", testing::fake_centre(Json::array(
                                {testing::fake_seat("s1", 1, username, full), testing::fake_seat("s2", 2)})));
    run(sync::run_check_in(app));
  }

  cloud::HttpResult me(const std::string& token) { return learner_call("GET", "/api/me", {}, token); }

  // Stops every write of the seats on the writer's connection, as a full
  // disk would: a temporary trigger, gone with the connection.
  void seats_cannot_be_written() {
    run(app->db.write([](db::Connection& c) {
      c.prepare(
           "CREATE TEMP TRIGGER no_seat_insert BEFORE INSERT ON main.Seat BEGIN SELECT RAISE(ABORT, 'disk is "
           "full'); END")
          ->exec();
      c.prepare(
           "CREATE TEMP TRIGGER no_seat_update BEFORE UPDATE ON main.Seat BEGIN SELECT RAISE(ABORT, 'disk is "
           "full'); END")
          ->exec();
    }));
  }
  void seats_can_be_written() {
    run(app->db.write([](db::Connection& c) {
      c.prepare("DROP TRIGGER IF EXISTS temp.no_seat_insert")->exec();
      c.prepare("DROP TRIGGER IF EXISTS temp.no_seat_update")->exec();
    }));
  }

  // The commands as the window sends them, through the real dispatcher.
  void through_the_dispatcher() {
    commands::register_core_commands(dispatcher);
    run(window_shell->store_started_core(lan::testing::make_started_core(app, network.env())));
  }
  std::future<commands::CommandReply> dispatch(const std::string& name, Json args) {
    auto done = std::make_shared<std::promise<commands::CommandReply>>();
    std::future<commands::CommandReply> reply = done->get_future();
    EXPECT_TRUE(
        dispatcher.dispatch(name, std::move(args), [done](commands::CommandReply r) { done->set_value(r); }));
    return reply;
  }

  testing::HashingHold hashing{rt};
  std::shared_ptr<commands::Shell> window_shell = std::make_shared<commands::Shell>();
  commands::Dispatcher dispatcher{rt, window_shell};
};

// Ada sits Physics when the teacher resets her PIN: her phone says why, and
// the new slip's PIN opens the seat again.
TEST_F(SaidToWhomTest, APinResetTellsTheSittingLearnerToAskForHerNewSlip) {
  start_server();
  const std::string ada = signed_in("ada.k", kAdaPin);
  const std::string exam = started(ada);
  ASSERT_FALSE(exam.empty());

  const records::SeatCredential slip = run(commands::reset_pin(app, "s1", false));
  const cloud::HttpResult after = me(ada);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, signed_out_body(server::kPinResetByCentre));
  EXPECT_EQ(session(exam).status, "in_progress") << "a reset does not end her exam";
  const std::string again = signed_in("ada.k", slip.pin.expose());
  EXPECT_EQ(answer(again, exam, "p1"), 200);
}

// What a learner reads once a check-in changed her seat, and when she signs
// in again: a seat left empty ends her sign-in with no reason and her
// username then names no seat; a seat given to another student says so,
// both times. Her username holding a seat again forgets it.
TEST_F(SaidToWhomTest, ALearnerReadsWhatTheCheckInDidToHerSeat) {
  start_server();
  std::string ada = signed_in("ada.k", kAdaPin);
  check_in_with_seat_one(std::nullopt);
  EXPECT_EQ(me(ada).body, signed_out_body(server::kSignInEnded)) << "emptied";
  EXPECT_EQ(refusal(learner_sign_in("ada.k", kAdaPin)), no_seat(kNoSeatText));

  check_in_with_seat_one("ada.k", "Ada King");
  run(save_seat_pin(app->db, "s1", crypto::hash_pin(kAdaPin), app->clock_ptr()));
  ada = signed_in("ada.k", kAdaPin);
  check_in_with_seat_one("eve", "Eve Ade");
  EXPECT_EQ(me(ada).body, signed_out_body(server::kSeatGivenAway)) << "given to Eve";
  EXPECT_EQ(refusal(learner_sign_in(" ADA.K ", kAdaPin)), no_seat(server::kSeatGivenAway));
  EXPECT_EQ(refusal(learner_sign_in("nobody", kAdaPin)), no_seat(kNoSeatText));

  // Seat 1 back to Ada: she signs in as before; emptied again, plain words.
  check_in_with_seat_one("ada.k", "Ada King");
  run(save_seat_pin(app->db, "s1", crypto::hash_pin(kAdaPin), app->clock_ptr()));
  EXPECT_EQ(learner_sign_in("ada.k", kAdaPin).status, 200);
  check_in_with_seat_one(std::nullopt);
  EXPECT_EQ(refusal(learner_sign_in("ada.k", kAdaPin)), no_seat(kNoSeatText));
}

// A username given away counts against the device as any username of no
// seat does: one device cannot try usernames at speed to learn which held
// seats here.
TEST_F(SaidToWhomTest, AGivenAwayUsernameCountsAgainstTheDeviceAsNoSeatDoes) {
  start_server();
  check_in_with_seat_one("eve", "Eve Ade");
  ASSERT_TRUE(app->seat_given_away("ada.k"));
  for (std::size_t i = 0; i < app->limits.wrong_pins_per_address; ++i) {
    EXPECT_EQ(learner_sign_in(i % 2 ? "ada.k" : "nobody", kAdaPin).status, 403) << i;
  }
  const cloud::HttpResult refused = learner_sign_in("ada.k", kAdaPin);
  EXPECT_EQ(refused.status, 429);
  EXPECT_NE(refused.body.find("TOO_MANY_TRIES"), std::string::npos) << refused.body;

  run(commands::sign_out(app, blocking()));
  EXPECT_FALSE(app->seat_given_away("ada.k")) << "a reset forgets it";
}

// End exam while her start runs, many times over and under load: whenever
// the start stored an exam that End exam then ended, her learner reads that
// the centre ended it; no exam of hers is left running.
TEST_F(SaidToWhomTest, EndExamRacingHerStartTellsOfTheExamItEnded) {
  start_server();
  int ended_exams = 0, refused_starts = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    mono->advance(120);  // the seat's start quota anew
    const std::string ada = signed_in("ada.k", kAdaPin);
    ASSERT_FALSE(ada.empty());
    const std::int64_t era = seat("s1")->ownerEra;
    std::future<cloud::HttpResult> starting =
        std::async(std::launch::async, [&] { return learner_call("POST", "/api/sessions", kPhysics, ada); });
    // End exam comes a little later each round, so that it meets the start
    // at each of its steps: before it, inside it, after it.
    std::this_thread::sleep_for(std::chrono::microseconds(400 * (round % 20)));
    std::future<std::int64_t> ending =
        boost::asio::co_spawn(rt.executor(), commands::end_learner(app, "s1", era), boost::asio::use_future);
    const cloud::HttpResult start = starting.get();
    ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
    ending.get();
    EXPECT_EQ(count("seatId = 's1' AND status = 'in_progress'"), 0);
    const cloud::HttpResult after = me(ada);
    EXPECT_EQ(after.status, 401);
    if (start.status == 200) {
      ++ended_exams;
      const std::string id = Json::parse(start.body)["id"].get<std::string>();
      EXPECT_EQ(session(id).status, "auto_submitted");
      EXPECT_EQ(after.body, signed_out_body(server::kExamEndedByCentre));
    } else {
      ++refused_starts;
    }
  }
  std::printf("%d exams ended under way, %d starts refused\n", ended_exams, refused_starts);
}

// A reset asking Vellix for a website password while a check-in gives the
// seat to Eve: no slip (its PIN would not open Eve's seat), and words that
// do not ask to reset it again.
TEST_F(SaidToWhomTest, AResetsSlipNeverNamesTheSeatsNextOwner) {
  app->online = true;
  cloud.hold("desktopSeatWebsitePassword");
  std::future<std::string> resetting =
      testing::outcome_in_background(rt, commands::reset_pin(app, "s1", true));
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopSeatWebsitePassword").size() == 1; }));
  check_in_with_seat_one("eve", "Eve Ade");
  cloud.release("desktopSeatWebsitePassword");
  ASSERT_EQ(resetting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(
      resetting.get(),
      "Seat 1 was given to another student while its PIN was being reset, so no slip is shown. Vellix may "
      "have made a new website password for the former owner.");
  EXPECT_EQ(seat("s1")->username, "eve");
  EXPECT_FALSE(seat("s1")->pinHash);
}

// A spelling request of Ada's name while a check-in gives the seat to Eve:
// nothing stands on Eve's seat, and the teacher is told why.
TEST_F(SaidToWhomTest, ASpellingRequestNeverStandsOnTheSeatsNextOwner) {
  cloud.hold("desktopSeatChangeRequest");
  std::future<std::string> asking =
      testing::outcome_in_background(rt, commands::request_spelling(app, "s1", "Ada Kingg", std::nullopt));
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopSeatChangeRequest").size() == 1; }));
  check_in_with_seat_one("eve", "Eve Ade");
  cloud.release("desktopSeatChangeRequest");
  ASSERT_EQ(asking.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(
      asking.get(),
      "Seat 1 was given to another student while the spelling request was being sent, so it was not kept "
      "here. Vellix may have recorded the request for the former owner.");
  EXPECT_EQ(seat("s1")->username, "eve");
  EXPECT_FALSE(seat("s1")->spellingJson);
}

// One reset or spelling request of a seat at a time: a second, while the
// first hashes, is refused before anything is drawn, hashed or sent; the
// first's slip then opens the seat.
TEST_F(SaidToWhomTest, ASecondResetOrSpellingRequestOfASeatWaitsItsTurn) {
  start_server();
  hashing.hold();
  std::future<records::SeatCredential> first =
      boost::asio::co_spawn(rt.executor(), commands::reset_pin(app, "s1", false), boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return hashing.waiting() == 1; }));
  cloud.clear_requests();

  const std::string refused =
      "Seat 1 has a PIN reset or a spelling request under way. Try again when that has finished.";
  for (auto* second : {+[](std::shared_ptr<App> a) -> awaitable<void> {
                         co_await commands::reset_pin(std::move(a), "s1", true);
                       },
                       +[](std::shared_ptr<App> a) -> awaitable<void> {
                         co_await commands::request_spelling(std::move(a), "s1", "Ada Kingg", std::nullopt);
                       }}) {
    std::future<std::string> said = testing::outcome_in_background(rt, second(app));
    ASSERT_EQ(said.wait_for(20s), std::future_status::ready) << "the second waited behind the first";
    EXPECT_EQ(said.get(), refused);
  }
  EXPECT_EQ(hashing.waiting(), 1u);
  EXPECT_TRUE(cloud.requests("desktopSeatWebsitePassword").empty());
  EXPECT_TRUE(cloud.requests("desktopSeatChangeRequest").empty());

  hashing.release();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(learner_sign_in("ada.k", first.get().pin.expose()).status, 200);
}

// Vellix records a give, or a spelling request, and this computer cannot
// store it: the answer says Vellix has it (never that nothing happened),
// and a check-in brings it once the store works again.
TEST_F(SaidToWhomTest, WorkVellixRecordedButThisComputerCouldNotStoreSaysSo) {
  seats_cannot_be_written();
  EXPECT_EQ(
      give_outcome("s2", "Dan Obi", "dan"),
      "Vellix has recorded the seats, but this computer could not store them (disk is full). Check in to "
      "bring them here, then reset each seat's PIN for its slip.");
  EXPECT_EQ((*cloud.centre("ada"))["seats"][1]["username"], "dan");
  EXPECT_FALSE(seat("s2")->username);

  EXPECT_EQ(outcome(commands::request_spelling(app, "s1", "Ada Kingg", std::nullopt)),
            "Vellix has recorded the spelling request, but this computer could not store it (disk is full). "
            "Check in to bring it here.");
  EXPECT_FALSE(seat("s1")->spellingJson);

  seats_can_be_written();
  run(sync::run_check_in(app));
  EXPECT_EQ(seat("s2")->username, "dan");
  EXPECT_TRUE(seat("s1")->spellingJson);
}

// A centre stop cuts a give short whose request Vellix holds, then does
// not go ahead: a learner's exam finished while the stop waited for the
// work inside the door, and its result cannot be sent. The give says so,
// never that the teacher was signed out; the centre runs on.
TEST_F(SaidToWhomTest, WorkCutByAStopThatDidNotGoAheadSaysSo) {
  through_the_dispatcher();
  cloud.set_fault("desktopCheckIn", fake::Fault::error("DOWN", "Down for repairs."));
  cloud.hold("desktopSeatsAssign");
  std::future<commands::CommandReply> giving = dispatch(
      "assign_seats",
      Json{{"rows", Json::array({{{"seatId", "s2"}, {"fullName", "Dan Obi"}, {"username", "dan"}}})}});
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopSeatsAssign").size() == 1; }));

  // A learner's submission inside the door as the stop closes it.
  std::optional<Door::Pass> submitting = run(app->door.enter());
  std::future<commands::CommandReply> stopping = dispatch("centre_stop", Json::object());
  ASSERT_TRUE(testing::eventually([&] { return app->door.is_closed(); }));
  store(adas_exam("ada-done", false));
  submitting.reset();

  ASSERT_EQ(stopping.wait_for(60s), std::future_status::ready);
  const commands::CommandReply stop = stopping.get();
  EXPECT_FALSE(stop.ok);
  EXPECT_TRUE(stop.text.starts_with("1 result(s) have not been sent to Vellix yet")) << stop.text;
  ASSERT_EQ(giving.wait_for(60s), std::future_status::ready);
  const commands::CommandReply give = giving.get();
  EXPECT_FALSE(give.ok);
  EXPECT_EQ(
      give.text,
      "The centre stop did not go ahead, but it stopped this after its request had gone to Vellix. Vellix "
      "may have recorded it: check in to see what Vellix has.");
  EXPECT_TRUE(app->is_signed_in());
  EXPECT_EQ(seat("s1")->username, "ada.k");
}

// A sign-out cuts a give short whose request Vellix holds, then waits for
// a learner's work inside the door: the give answers only once the
// sign-out has gone through (it waits for the reset, not only for its own
// call to end), and then says Vellix may have recorded it.
TEST_F(SaidToWhomTest, WorkCutByASignOutAnswersOnceTheSignOutHasGoneThrough) {
  through_the_dispatcher();
  cloud.hold("desktopSeatsAssign");
  std::future<commands::CommandReply> giving = dispatch(
      "assign_seats",
      Json{{"rows", Json::array({{{"seatId", "s2"}, {"fullName", "Dan Obi"}, {"username", "dan"}}})}});
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopSeatsAssign").size() == 1; }));

  std::optional<Door::Pass> inside = run(app->door.enter());
  std::future<commands::CommandReply> signing_out = dispatch("sign_out", Json::object());
  ASSERT_TRUE(testing::eventually([&] { return app->reset_lock.waiting() == 1; }))
      << "the give did not wait for the sign-out to end";
  EXPECT_EQ(giving.wait_for(0s), std::future_status::timeout);
  inside.reset();

  ASSERT_EQ(signing_out.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(signing_out.get().ok);
  ASSERT_EQ(giving.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(giving.get(), (commands::CommandReply{false, cloud::kEndedBySignOutAfterSending}));
  EXPECT_FALSE(app->is_signed_in());
}

}  // namespace said
}  // namespace vellix::centre::handover
