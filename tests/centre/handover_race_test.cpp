// Learners racing a check-in that gives their seats to other students: no
// exam of a former owner is left running once the check-in has answered.
// A start already past its sign-in check as the seat changes hands either
// stores its exam before the seat's settling looks (and the settling
// submits it) or finds its sign-in gone and stores nothing. Through the
// real learner server on 127.0.0.1.

#include <argon2.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "handover_fixture.hpp"

namespace vellix::centre::handover {
namespace {

using namespace std::chrono_literals;

// One start waits at the seat's start lock (the test holds it) while a
// check-in gives the seat to Dan: the check-in marks the seat as ending its
// learners, then waits for the lock to look for running exams. Let go, the
// start (first in line) is refused at its last check (401) and stores
// nothing, and Ada's sign-in ends.
TEST_F(SeatHandoverTest, AStartWaitingAtTheStartLockAsTheSeatChangesHandsStoresNothing) {
  start_server();
  const std::string token = signed_in("ada.k", kAdaPin);
  const std::string key = start_lock_key(exam::kLearnSurface, std::string("s1"));
  KeyedAsyncMutex::Guard held = run(app->start_locks.lock(key));

  std::future<cloud::HttpResult> start =
      std::async(std::launch::async, [&] { return learner_call("POST", "/api/sessions", kPhysics, token); });
  ASSERT_TRUE(testing::eventually([&] { return app->start_locks.waiting(key) == 1; }));

  cloud.set_centre("ada", testing::fake_centre(Json::array(
                              {testing::fake_seat("s1", 1, "dan", "Dan New"), testing::fake_seat("s2", 2)})));
  std::future<sync::CheckInSummary> checking =
      boost::asio::co_spawn(rt.executor(), sync::run_check_in(app), boost::asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return app->start_locks.waiting(key) == 2; }))
      << "the settling did not wait for the start lock";
  EXPECT_TRUE(app->seat_being_ended("s1"));

  held.release();
  ASSERT_EQ(start.wait_for(30s), std::future_status::ready);
  const cloud::HttpResult refused = start.get();
  EXPECT_EQ(refused.status, 401) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["code"], "SIGNED_OUT");
  ASSERT_EQ(checking.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(checking.get().seatsUpdated, 2);
  EXPECT_EQ(count("seatId = 's1'"), 0);
  EXPECT_FALSE(app->find_learner(token));
  EXPECT_FALSE(app->seat_being_ended("s1"));
}

// A PIN hash that is quick to check: forty sign-ins a round.
std::string quick_hash(const std::string& pin) {
  std::array<std::uint8_t, 16> salt{7};
  std::array<char, 128> encoded{};
  std::array<std::uint8_t, 32> hash{};
  const int rc = argon2_hash(1, 8, 1, pin.data(), pin.size(), salt.data(), salt.size(), hash.data(),
                             hash.size(), encoded.data(), encoded.size(), Argon2_id, ARGON2_VERSION_13);
  EXPECT_EQ(rc, ARGON2_OK);
  return encoded.data();
}

class HandoverRaceTest : public SeatHandoverTest {
 protected:
  static constexpr int kSeats = 40;
  static constexpr char kPin[] = "1357";

  // The centre's forty seats, seat i given to "{round}-{i}".
  static Json centre_of_round(int round) {
    Json seats = Json::array();
    for (int i = 1; i <= kSeats; ++i) {
      seats.push_back(testing::fake_seat("s" + std::to_string(i), i, fmt::format("r{}-{}", round, i),
                                         fmt::format("Student {} of round {}", i, round)));
    }
    return testing::fake_centre(std::move(seats));
  }

  void start_wide_server() {
    server::ServerOptions options;
    options.max_connections_per_address = 4 * kSeats;
    server.emplace(server::start_local_server(rt, app, testing::loopback_listener(rt), options));
    port = server->local_endpoint()->port();
  }

  // Running learner exams of an owner the seat no longer has.
  std::int64_t former_owners_running() {
    return count(
        "status = 'in_progress' AND surface = 'learn' AND ownerEra < "
        "(SELECT ownerEra FROM Seat WHERE Seat.id = Session.seatId)");
  }
};

// Forty seats, each owner signed in with an exam running, keep starting
// exams while the cloud's reply to a check-in that gives every seat to
// another student is held, and while it is applied. Once the check-in has
// answered, no exam of a former owner runs; three rounds.
TEST_F(HandoverRaceTest, FortySeatsRacingAHandOverLeaveNoExamOfAFormerOwnerRunning) {
  cloud.set_centre("ada", centre_of_round(0));
  run(sync::run_check_in(app));
  start_wide_server();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::vector<std::string> tokens(kSeats);
    for (int i = 1; i <= kSeats; ++i) {
      run(save_seat_pin(app->db, "s" + std::to_string(i), quick_hash(kPin), app->clock_ptr()));
    }
    for (int i = 1; i <= kSeats; ++i) {
      tokens[i - 1] = signed_in(fmt::format("r{}-{}", round, i), kPin);
      ASSERT_FALSE(tokens[i - 1].empty());
      ASSERT_FALSE(started(tokens[i - 1]).empty());
    }

    cloud.set_centre("ada", centre_of_round(round + 1));
    cloud.hold("desktopCheckIn");
    const std::size_t before = cloud.requests("desktopCheckIn").size();
    std::future<sync::CheckInSummary> checking =
        boost::asio::co_spawn(rt.executor(), sync::run_check_in(app), boost::asio::use_future);

    // Every owner keeps starting exams until told to stop; the starts
    // answered 200 while the reply is held are counted per seat.
    std::atomic<bool> stop{false};
    std::atomic<bool> reply_held{false};
    std::vector<std::atomic<int>> held_starts(kSeats);
    std::map<int, std::atomic<int>> statuses;
    for (int s : {200, 401, 409, 429}) statuses[s] = 0;
    std::atomic<int> other{0};
    std::vector<std::thread> learners;
    for (int i = 0; i < kSeats; ++i) {
      learners.emplace_back([&, i] {
        while (!stop) {
          // Never past the seat's start quota: the window moves on.
          mono->advance(11);
          const int status = learner_call("POST", "/api/sessions", kPhysics, tokens[i]).status;
          auto it = statuses.find(status);
          if (it == statuses.end()) {
            ++other;
          } else {
            ++it->second;
          }
          if (status == 200 && reply_held) ++held_starts[i];
          if (status == 401) break;  // signed out: the seat is another's
        }
      });
    }
    ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopCheckIn").size() > before; }));
    reply_held = true;
    ASSERT_TRUE(testing::eventually([&] {
      for (const auto& n : held_starts) {
        if (n < 2) return false;
      }
      return true;
    }));
    cloud.release("desktopCheckIn");

    ASSERT_EQ(checking.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(checking.get().seatsUpdated, kSeats);
    const std::int64_t right_after = former_owners_running();
    stop = true;
    for (std::thread& t : learners) t.join();
    EXPECT_EQ(right_after, 0);
    EXPECT_EQ(former_owners_running(), 0);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(app->learner_count(), 0u);
    std::printf(
        "round %d: starts answered 200: %d, 401: %d, 409: %d, 429: %d; former owners' running exams: %lld\n",
        round, statuses[200].load(), statuses[401].load(), statuses[409].load(), statuses[429].load(),
        static_cast<long long>(right_after));
  }
}

}  // namespace
}  // namespace vellix::centre::handover
