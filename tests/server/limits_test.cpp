// Limits one device cannot wear the room down with, over real HTTP with
// devices played by loopback source addresses: exam starts per seat, and
// wrong PINs and usernames of no seat per device across all seats (the
// seats' own lock-out apart).

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "server/exam_fixture.hpp"

namespace vellix::server::testing {
namespace {

using vellix::testing::numbered;
using vellix::testing::questions_of;
using json = nlohmann::json;

constexpr std::string_view kTooManyStarts =
    R"({"code":"TOO_MANY_STARTS","error":"Too many exams started. Wait a minute, then try again."})";
constexpr std::string_view kTooManyTries =
    R"({"code":"TOO_MANY_TRIES","error":"Too many wrong PINs from this device. Wait a few minutes.",)"
    R"("message":"Too many wrong PINs from this device. Wait a few minutes."})";

class LimitsTest : public LearnerApiTest {
 protected:
  // POST /api/sign-in from the loopback address `from` (one device).
  Reply sign_in_from(const std::string& from, std::string_view username, std::string_view pin) {
    RawClient client(port, Connect{.from = from});
    client.send(
        request("POST", "/api/sign-in", sign_in_body(username, pin), "Content-Type: application/json\r\n"));
    std::optional<Reply> r = client.read_reply();
    EXPECT_TRUE(r) << from << " " << username;
    return r.value_or(Reply{});
  }
};

TEST_F(LimitsTest, ASeventhStartWithinAMinuteIsRefusedAndLeavesTheRunningExamAndTheStoreAsTheyWere) {
  store_pack({.subject = "Physics", .questions = questions_of(numbered("p", 3))});
  const std::string ada = learner("ada", "1111");
  const std::string bola = learner("bola", "2222");

  // A start that fails takes no place.
  EXPECT_EQ(call("POST", "/api/sessions", ada, R"({"exam":"jamb","subjects":[],"year":null})").status, 400u);
  std::string running;
  for (int i = 0; i < 6; ++i) {
    running = start_exam(ada, kPhysics)["id"];
    mono->advance(5);
  }
  const std::string first_question = question_ids(json::parse(call("GET", "/api/session", ada).body))[0];
  ASSERT_EQ(call("POST", fmt::format("/api/sessions/{}/answer", running), ada,
                 json{{"questionId", first_question}, {"option", 2}}.dump())
                .status,
            200u);

  const std::string before = store_dump();
  const std::string view_before = call("GET", "/api/session", ada).body;
  Reply seventh = call("POST", "/api/sessions", ada, kPhysics);
  EXPECT_EQ(seventh.status, 429u);
  EXPECT_TRUE(seventh.head.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << seventh.head;
  EXPECT_EQ(seventh.header("Content-Type"), "application/json");
  EXPECT_EQ(seventh.body, kTooManyStarts);
  // The running exam goes on as it was, and nothing was written.
  EXPECT_EQ(store_dump(), before);
  EXPECT_EQ(row(running).status, "in_progress");
  EXPECT_EQ(call("GET", "/api/session", ada).body, view_before);
  ASSERT_EQ(call("POST", fmt::format("/api/sessions/{}/answer", running), ada,
                 json{{"questionId", first_question}, {"option", 3}}.dump())
                .status,
            200u);

  // Another seat is not held back.
  start_exam(bola, kPhysics);

  // A minute after the first start its place is free again, one place only.
  mono->advance(30);
  const std::string later = start_exam(ada, kPhysics)["id"];
  EXPECT_EQ(row(running).status, "auto_submitted");
  EXPECT_EQ(call("POST", "/api/sessions", ada, kPhysics).body, kTooManyStarts);
  EXPECT_EQ(row(later).status, "in_progress");
}

TEST_F(LimitsTest, OneDeviceSprayingWrongPinsOverThirtySeatsLeavesTheOtherDevicesRightPinsWorking) {
  const std::string hash = cheap_hash("4444");
  std::vector<std::string> users;
  for (int i = 1; i <= 30; ++i) {
    users.push_back(fmt::format("u{:02}", i));
    add_seat(fmt::format("s{:02}", i), 10 + i, users.back(), fmt::format("Learner {}", i), hash);
  }

  // The sprayer (127.0.0.2) goes round all 30 seats five times, eight
  // attempts at a time: enough, unhindered, to lock every seat.
  std::mutex mu;
  std::map<unsigned, int> statuses;
  std::map<std::string, int> bodies;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < 150; i = next++) {
        Reply r = sign_in_from("127.0.0.2", users[static_cast<std::size_t>(i % 30)], "0000");
        std::lock_guard g(mu);
        ++statuses[r.status];
        if (r.status == 429) ++bodies[r.body];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, (std::map<unsigned, int>{{401, 20}, {429, 130}}));
  EXPECT_EQ(bodies, (std::map<std::string, int>{{std::string(kTooManyTries), 130}}));

  // Only the 20 counted; no seat is locked.
  std::int64_t fails = 0;
  for (int i = 1; i <= 30; ++i) {
    db::Seat s = seat(fmt::format("s{:02}", i));
    fails += s.pinFails;
    EXPECT_EQ(s.pinLockedUntil, std::nullopt) << s.id;
  }
  EXPECT_EQ(fails, 20);

  // Refused before its PIN is checked: the sprayer's right PIN too, with
  // nothing written.
  Reply refused = sign_in_from("127.0.0.2", "u01", "4444");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 429 Too Many Requests\r\n")) << refused.head;
  EXPECT_EQ(refused.body, kTooManyTries);
  EXPECT_FALSE(app->learner_by_seat("s01"));

  // Every other device signs in to its seat with its right PIN.
  for (int i = 1; i <= 30; ++i) {
    Reply r = sign_in_from(fmt::format("127.0.0.{}", 10 + i), users[static_cast<std::size_t>(i - 1)], "4444");
    EXPECT_EQ(r.status, 200u) << users[static_cast<std::size_t>(i - 1)] << ": " << r.body;
  }
  EXPECT_EQ(app->learner_count(), 30u);

  // A seat's own lock-out is as it was: five wrong PINs in a row from
  // another device lock it.
  for (int left = 4; left >= 1; --left) {
    EXPECT_EQ(json::parse(sign_in_from("127.0.0.3", "ada", "0000").body)["triesLeft"], left);
  }
  Reply locked = sign_in_from("127.0.0.3", "ada", "0000");
  EXPECT_EQ(locked.status, 423u);
  EXPECT_EQ(json::parse(locked.body)["message"], "Too many wrong PINs. Try again in 5 minutes.");

  // Five minutes on, the sprayer's PINs are checked again.
  mono->advance(300);
  EXPECT_EQ(sign_in_from("127.0.0.2", "u02", "0000").status, 401u);
  EXPECT_EQ(sign_in_from("127.0.0.2", "bola", "2222").status, 200u);
}

// Usernames that name no seat, or a seat without a PIN, cost a device a try
// each, as wrong PINs do, so the seats' usernames cannot be listed at speed.
TEST_F(LimitsTest, MadeUpUsernamesFromOneDeviceMeet429AfterTheTwentieth) {
  constexpr std::string_view kNoSeat =
      R"({"code":"NO_SEAT","error":"This username has no seat at this centre. Check the spelling, or ask )"
      R"(your centre.","message":"This username has no seat at this centre. Check the spelling, or ask your )"
      R"(centre."})";
  // One after another: twenty answered NO_SEAT, then 429, whatever is sent,
  // the real username and PIN included.
  for (int i = 1; i <= 20; ++i) {
    Reply r = sign_in_from("127.0.0.2", fmt::format("nobody{}", i), "0000");
    EXPECT_EQ(r.status, 403u) << i;
    EXPECT_EQ(r.body, kNoSeat) << i;
  }
  for (std::string_view username : {"nobody21", "nobody1", "ada"}) {
    Reply r = sign_in_from("127.0.0.2", username, "1111");
    EXPECT_EQ(r.status, 429u) << username;
    EXPECT_EQ(r.body, kTooManyTries) << username;
  }
  EXPECT_FALSE(app->learner_by_seat("seat-a"));

  // Made-up usernames, wrong PINs and a seat without a PIN share the
  // device's twenty.
  add_seat("s-cy", 9, "cy", "Cy Eze", std::nullopt);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sign_in_from("127.0.0.3", fmt::format("x{}", i), "0").status, 403u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in_from("127.0.0.3", "bola", "0000").status, 401u);
  exec("UPDATE Seat SET pinFails = 0");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in_from("127.0.0.3", "bola", "0000").status, 401u);
  exec("UPDATE Seat SET pinFails = 0");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(json::parse(sign_in_from("127.0.0.3", "cy", "0000").body)["code"], "NO_PIN");
  }
  EXPECT_EQ(sign_in_from("127.0.0.3", "bola", "2222").status, 429u);

  // Sent at once, eight at a time, from a third device: exactly twenty
  // NO_SEAT.
  std::mutex mu;
  std::map<unsigned, int> statuses;
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < 100; i = next++) {
        Reply r = sign_in_from("127.0.0.4", fmt::format("made-up-{}", i), "0000");
        std::lock_guard g(mu);
        ++statuses[r.status];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(statuses, (std::map<unsigned, int>{{403, 20}, {429, 80}}));

  // Other devices are not held back, and five minutes on the first device
  // is heard again.
  EXPECT_EQ(sign_in_from("127.0.0.5", "ada", "1111").status, 200u);
  mono->advance(300);
  EXPECT_EQ(sign_in_from("127.0.0.2", "nobody22", "0000").body, kNoSeat);
  EXPECT_EQ(sign_in_from("127.0.0.2", "bola", "2222").status, 200u);
}

}  // namespace
}  // namespace vellix::server::testing
