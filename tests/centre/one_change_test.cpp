// One hand on a seat at a time: End exam ends only the exam of the owner its
// row showed; no PIN reset or spelling request inside a give, and no give
// inside either; a reset whose seat changes hands stores no PIN; no cloud
// call of a seat command begun before a sign-out goes out after it (the
// command held at a store read, as on a busy store); the seats' write counts
// do not outlive a sign-out. Over a real store, the in-process fake cloud
// and, for learners, the real learner server on 127.0.0.1.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "commands/account_commands.hpp"
#include "handover_fixture.hpp"
#include "runtime/hashing_pool.hpp"
#include "server/auth.hpp"
#include "support/hashing_hold.hpp"
#include "support/read_gate.hpp"
#include "support/task_outcome.hpp"

namespace vellix::centre::handover {
namespace {

using namespace std::chrono_literals;

constexpr char kEvePin[] = "1357";

std::string signed_out_body(std::string_view error) {
  return Json{{"code", "SIGNED_OUT"}, {"error", error}}.dump();
}

class OneChangeTest : public SeatHandoverTest {
 protected:
  void TearDown() override {
    release_held_seat_calls();
    hashing.release();
    SeatHandoverTest::TearDown();
  }

  // A check-in that gives seat 1 to Eve Ade, as the cloud has it now.
  void seat_one_goes_to_eve_by_check_in() {
    cloud.set_centre("ada", testing::fake_centre(Json::array({testing::fake_seat("s1", 1, "eve", "Eve Ade"),
                                                              testing::fake_seat("s2", 2)})));
    run(sync::run_check_in(app));
  }

  std::size_t usage_of(std::string_view kind) {
    std::size_t n = 0;
    for (const std::string& line : usage_lines()) n += line.starts_with(kind) ? 1 : 0;
    return n;
  }

  template <class T>
  std::future<std::string> in_background(awaitable<T> command) {
    return testing::outcome_in_background(rt, std::move(command));
  }

  testing::HashingHold hashing{rt};
};

// The Room showed Ada on seat 1 (era 0); a check-in gave the seat to Eve,
// who signed in and started. Ada's row's End exam ends nothing and says
// why; Eve's row's ends hers, and she is told that the centre ended it.
TEST_F(OneChangeTest, EndExamEndsOnlyTheExamOfTheOwnerItsRowShowed) {
  start_server();
  const std::string ada = signed_in("ada.k", kAdaPin);
  const std::vector<commands::LiveLearner> shown = run(commands::live(app));
  ASSERT_EQ(shown.size(), 1u);
  const std::int64_t adas_era = shown[0].ownerEra;
  EXPECT_EQ(adas_era, 0);

  seat_one_goes_to_eve_by_check_in();
  cloud::HttpResult gone = learner_call("GET", "/api/me", {}, ada);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body, signed_out_body(server::kSeatGivenAway));
  run(save_seat_pin(app->db, "s1", crypto::hash_pin(kEvePin), app->clock_ptr()));
  const std::string eve = signed_in("eve", kEvePin);
  const std::string eves_exam = started(eve);
  ASSERT_FALSE(eves_exam.empty());
  const std::size_t ended_before = usage_of("session_ended_by_admin");

  EXPECT_EQ(outcome(commands::end_learner(app, "s1", adas_era)),
            "Seat 1 has changed hands since this page showed it. Eve Ade has it now.");
  EXPECT_EQ(session(eves_exam).status, "in_progress");
  EXPECT_EQ(answer(eve, eves_exam, "p1"), 200);
  EXPECT_EQ(usage_of("session_ended_by_admin"), ended_before) << "a refusal writes nothing";
  EXPECT_EQ(outcome(commands::end_learner(app, "s9", 0)), "This seat is no longer at this centre.");

  EXPECT_EQ(run(commands::end_learner(app, "s1", adas_era + 1)), 1);
  EXPECT_EQ(session(eves_exam).status, "auto_submitted");
  const cloud::HttpResult ended = learner_call("GET", "/api/me", {}, eve);
  EXPECT_EQ(ended.status, 401);
  EXPECT_EQ(ended.body, signed_out_body(server::kExamEndedByCentre));
  EXPECT_EQ(usage_of("session_ended_by_admin"), ended_before + 1);
}

// While a give of seat 1 (Ada to Eve) waits for the cloud, which has
// recorded Eve already: a PIN reset (with a website password) and a
// spelling request of the seat are refused before any hash or cloud call.
// Afterwards store, cloud and slip name Eve, with no spelling request.
TEST_F(OneChangeTest, NoPinResetOrSpellingRequestInsideAGive) {
  start_server();
  app->online = true;
  cloud.hold("desktopSeatsAssign");
  cloud.clear_requests();
  std::vector<records::NewOwner> rows{{.seatId = "s1", .fullName = "Eve Ade", .username = "eve"}};
  std::future<std::vector<records::SeatCredential>> giving =
      boost::asio::co_spawn(rt.executor(), commands::assign_seats(app, rows), boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopSeatsAssign").size() == 1; }));

  const std::string refused = "Seat 1 is being given already. Try again when that has finished.";
  EXPECT_EQ(outcome(commands::reset_pin(app, "s1", true)), refused);
  EXPECT_EQ(outcome(commands::request_spelling(app, "s1", "Ada Kingg", std::nullopt)), refused);
  EXPECT_TRUE(cloud.requests("desktopSeatWebsitePassword").empty());
  EXPECT_TRUE(cloud.requests("desktopSeatChangeRequest").empty());
  EXPECT_EQ(usage_of("pin_reset"), 0u);

  cloud.release("desktopSeatsAssign");
  ASSERT_EQ(giving.wait_for(30s), std::future_status::ready);
  const std::vector<records::SeatCredential> slips = giving.get();
  ASSERT_EQ(slips.size(), 1u);
  ASSERT_TRUE(slips[0].seat.owner);
  EXPECT_EQ(slips[0].seat.owner->username, "eve");
  EXPECT_EQ(seat("s1")->username, "eve");
  EXPECT_FALSE(seat("s1")->spellingJson);
  const Json cloud_seat = (*cloud.centre("ada"))["seats"][0];
  EXPECT_EQ(cloud_seat["username"], "eve");
  EXPECT_TRUE(cloud_seat["spellingRequest"].is_null());
  EXPECT_EQ(learner_sign_in("eve", slips[0].pin.expose()).status, 200);
}

// While a PIN reset of seat 1 hashes, or a spelling request of it waits for
// the cloud, a give of the seat is refused with nothing sent; the reset's
// slip then opens the seat, and the request is stored.
TEST_F(OneChangeTest, NoGiveInsideAPinResetOrASpellingRequest) {
  start_server();
  const std::string refused =
      "Seat 1 has a PIN reset or a spelling request under way. Try again when that has finished.";

  hashing.hold();
  std::future<records::SeatCredential> resetting =
      boost::asio::co_spawn(rt.executor(), commands::reset_pin(app, "s1", false), boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return hashing.waiting() == 1; }));
  cloud.clear_requests();
  std::future<std::string> giving =
      give_in_background({{.seatId = "s1", .fullName = "Eve Ade", .username = "eve"}});
  ASSERT_EQ(giving.wait_for(30s), std::future_status::ready) << "the give went on";
  EXPECT_EQ(giving.get(), refused);
  EXPECT_FALSE(app->seat_being_given("s1"));
  hashing.release();
  ASSERT_EQ(resetting.wait_for(30s), std::future_status::ready);
  const records::SeatCredential slip = resetting.get();
  EXPECT_EQ(learner_sign_in("ada.k", slip.pin.expose()).status, 200);

  cloud.hold("desktopSeatChangeRequest");
  std::future<records::SeatView> respelling =
      boost::asio::co_spawn(rt.executor(), commands::request_spelling(app, "s1", "Ada Kingg", std::nullopt),
                            boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopSeatChangeRequest").size() == 1; }));
  EXPECT_EQ(give_outcome("s1", "Eve Ade", "eve"), refused);
  cloud.release("desktopSeatChangeRequest");
  ASSERT_EQ(respelling.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(respelling.get().spellingRequest);

  EXPECT_TRUE(cloud.requests("desktopSeatsAssign").empty());
  EXPECT_EQ(seat("s1")->username, "ada.k");
  EXPECT_EQ((*cloud.centre("ada"))["seats"][0]["username"], "ada.k");
  // Once both have ended, the seat can be given.
  EXPECT_EQ(give_outcome("s1", "Eve Ade", "eve"), "ok");
}

// A check-in gives seat 1 to Eve while a reset of its PIN hashes: the reset
// stores nothing over her seat and says so.
TEST_F(OneChangeTest, APinResetStoresNothingOnceItsSeatHasChangedHands) {
  hashing.hold();
  std::future<std::string> resetting = in_background(commands::reset_pin(app, "s1", false));
  ASSERT_TRUE(testing::eventually([&] { return hashing.waiting() == 1; }));
  seat_one_goes_to_eve_by_check_in();
  ASSERT_EQ(seat("s1")->username, "eve");
  hashing.release();
  ASSERT_EQ(resetting.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(resetting.get(), "Seat 1 changed hands while its PIN was being reset. Reset it again.");
  EXPECT_FALSE(seat("s1")->pinHash);
  EXPECT_EQ(usage_of("pin_reset"), 0u);
}

// Each seat command waits at a store read before its cloud call (every
// read connection busy, as in a full hall) while sign_out runs to its end;
// then the reads go on. No request of it reaches the cloud, and it says
// that nothing was saved.
TEST_F(OneChangeTest, NoCloudCallOfWorkBegunBeforeASignOutGoesOutAfterIt) {
  struct Case {
    const char* name;
    std::string operation;
    std::function<awaitable<void>()> command;
    int reads_before;  // the command's store reads before the one it waits at
  };
  auto give = [&]() -> awaitable<void> {
    co_await commands::assign_seats(app, {{.seatId = "s2", .fullName = "Dan Obi", .username = "dan"}});
  };
  auto respell = [&]() -> awaitable<void> {
    co_await commands::request_spelling(app, "s1", "Ada Kingg", std::nullopt);
  };
  const std::vector<Case> cases = {
      // Held at the read of the seat, before the cloud client is made: the
      // sign-out has cleared everything by the time it is, so only the
      // client's own check of the reset count keeps the call in.
      {"give, at its seat read", "desktopSeatsAssign", give, 0},
      {"spelling request, at its seat read", "desktopSeatChangeRequest", respell, 0},
      // Held at the client's read of the endpoint.
      {"give", "desktopSeatsAssign", give, 1},
      {"spelling request", "desktopSeatChangeRequest", respell, 1},
      {"website password", "desktopSeatWebsitePassword",
       [&]() -> awaitable<void> {
         app->online = true;
         co_await commands::reset_pin(app, "s1", true);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seated_centre(
        Json::array({testing::fake_seat("s1", 1, "ada.k", "Ada King"), testing::fake_seat("s2", 2)}));
    cloud.clear_requests();
    std::future<std::string> said;
    {
      testing::ReadGate gate(rt, app->db);
      said = in_background(c.command());
      for (int i = 0; i < c.reads_before; ++i) {
        ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));
        ASSERT_TRUE(gate.pass_one());
      }
      ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 1; }));
      // sign_out's reset runs to its end (its status read then waits in
      // line behind the command's).
      const std::uint64_t resets = app->reset_count();
      std::future<account::AppStatus> signed_out =
          boost::asio::co_spawn(rt.executor(), commands::sign_out(app, blocking()), boost::asio::use_future);
      ASSERT_TRUE(testing::eventually([&] { return gate.waiting() == 2; }));
      EXPECT_EQ(app->reset_count(), resets + 1);
      EXPECT_FALSE(app->is_signed_in());
      gate.open();
      ASSERT_EQ(signed_out.wait_for(30s), std::future_status::ready);
    }
    ASSERT_EQ(said.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(said.get(), kSignedOutMeanwhile);
    EXPECT_TRUE(cloud.requests(c.operation).empty()) << c.operation << " went out after the sign-out";
    EXPECT_EQ(rows("Seat"), 0);
  }
}

// Write counts are kept per seat id named, even of seats this computer
// never had; a sign-out forgets them all.
TEST_F(OneChangeTest, TheSeatsWriteCountsDoNotOutliveASignOut) {
  std::vector<records::NewOwner> rows;
  for (int i = 0; i < 2000; ++i) {
    rows.push_back({.seatId = "nowhere-" + std::to_string(i),
                    .fullName = "Nobody " + std::to_string(i),
                    .username = "nobody" + std::to_string(i)});
  }
  outcome(commands::assign_seats(app, std::move(rows)));
  EXPECT_GE(app->seat_write_counts().size(), 2000u);
  run(commands::sign_out(app, blocking()));
  EXPECT_TRUE(app->seat_write_counts().empty());
}

}  // namespace
}  // namespace vellix::centre::handover
