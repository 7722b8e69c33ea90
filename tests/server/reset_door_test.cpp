// Signing out while a centre's learners are busy, over real HTTP with each
// learner on a loopback address of its own device: nothing a learner request
// writes lands after the reset, and every request after the sign-out's
// answer is refused. Also sign-ins still waiting for their PIN check when
// the sign-out starts, and the door opening again for a centre set up anew.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "commands/account_commands.hpp"
#include "runtime/hashing_pool.hpp"
#include "server/exam_fixture.hpp"
#include "support/hashing_hold.hpp"

namespace vellix::server::testing {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kLearners = 40;

class ResetDoorTest : public LearnerApiTest {
 protected:
  void SetUp() override {
    LearnerApiTest::SetUp();
    store_pack({.subject = "Physics", .questions = vellix::testing::questions_of({"p1", "p2", "p3"})});
    const std::string hash = cheap_hash("1234");
    for (int i = 0; i < kLearners; ++i)
      add_seat(fmt::format("seat-{}", i), 10 + i, fmt::format("l{}", i), fmt::format("Learner {}", i), hash);
  }

  // Learner i's device: 127.0.1.{i+1}.
  static std::string device(int i) { return fmt::format("127.0.1.{}", i + 1); }

  // One request from the learner's device on a fresh connection; status 0
  // when no answer came.
  Reply call_from(int i, std::string_view method, std::string_view target, const std::string& token,
                  std::optional<std::string_view> body = std::nullopt) {
    std::string extra;
    if (!token.empty()) extra += "Authorization: Bearer " + token + "\r\n";
    if (body) extra += "Content-Type: application/json\r\n";
    try {
      RawClient c(port, Connect{.from = device(i)});
      if (!c.send(request(method, target, body.value_or(""), extra))) return Reply{};
      return c.read_reply().value_or(Reply{});
    } catch (const std::exception&) {
      return Reply{};
    }
  }

  Reply sign_in_from(int i) {
    return call_from(i, "POST", "/api/sign-in", "",
                     std::string_view(sign_in_body(fmt::format("l{}", i), "1234")));
  }

  std::int64_t rows(const std::string& table) {
    return rt.block_on(app->db.read(
        [table](db::Connection& c) { return c.execAndGet("SELECT COUNT(*) FROM " + table).getInt64(); }));
  }

  std::future<account::AppStatus> sign_out() {
    return boost::asio::co_spawn(rt.executor(), commands::sign_out(app, rt.blocking_executor()),
                                 boost::asio::use_future);
  }

  // What one request met: when it was sent, and its status.
  struct Sent {
    Clock::time_point at;
    unsigned status;
  };
};

TEST_F(ResetDoorTest, LearnersStartingAndAnsweringDuringSignOutLeaveNothingBehind) {
  std::vector<std::string> tokens(kLearners);
  for (int i = 0; i < kLearners; ++i) tokens[i] = token_of(sign_in_from(i));

  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::mutex sent_mu;
  std::vector<Sent> sent;  // guarded by sent_mu
  std::vector<std::thread> learners;
  for (int i = 0; i < kLearners; ++i) {
    learners.emplace_back([&, i] {
      while (!stop) {
        const auto at = Clock::now();
        Reply r = call_from(i, "POST", "/api/sessions", tokens[i], kPhysics);
        std::vector<Sent> mine{{at, r.status}};
        if (r.status == 200) {
          ++started;
          const std::string id = json::parse(r.body)["id"].get<std::string>();
          for (const char* q : {"p1", "p2"}) {
            const auto answered_at = Clock::now();
            const std::string body = fmt::format(R"({{"questionId":"{}","option":1}})", q);
            Reply a =
                call_from(i, "POST", "/api/sessions/" + id + "/answer", tokens[i], std::string_view(body));
            mine.push_back({answered_at, a.status});
          }
        }
        std::lock_guard g(sent_mu);
        sent.insert(sent.end(), mine.begin(), mine.end());
      }
    });
  }
  ASSERT_TRUE(vellix::testing::eventually([&] { return started >= 2 * kLearners; }));

  std::future<account::AppStatus> out = sign_out();
  ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
  const auto answered = Clock::now();
  EXPECT_EQ(out.get().mode, "none");
  std::this_thread::sleep_for(300ms);
  stop = true;
  for (auto& t : learners) t.join();

  for (const char* table : {"Session", "UsageLog", "Activity"}) EXPECT_EQ(rows(table), 0) << table;
  EXPECT_EQ(app->learner_count(), 0u);
  EXPECT_TRUE(app->timer_snapshot().empty());
  int after = 0;
  for (const Sent& s : sent) {
    if (s.at < answered) continue;
    ++after;
    EXPECT_EQ(s.status, 503u) << "a learner request after the sign-out's answer";
  }
  EXPECT_GT(after, 0) << "the learners kept asking after the sign-out";
}

TEST_F(ResetDoorTest, SignInsWaitingForTheirPinCheckDuringSignOutSignNobodyIn) {
  // Every permit of the hashing pool held: the sign-ins wait for their
  // check inside the door.
  vellix::testing::HashingHold hashing(rt);
  hashing.hold();

  std::vector<std::future<Reply>> sign_ins;
  for (int i = 0; i < kLearners; ++i)
    sign_ins.push_back(std::async(std::launch::async, [this, i] { return sign_in_from(i); }));
  ASSERT_TRUE(vellix::testing::eventually([&] { return hashing.waiting() == kLearners; }));

  std::future<account::AppStatus> out = sign_out();
  ASSERT_TRUE(vellix::testing::eventually([&] { return app->door.is_closed(); }));
  EXPECT_EQ(out.wait_for(200ms), std::future_status::timeout) << "the sign-out waits for the sign-ins";
  hashing.release();

  ASSERT_EQ(out.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(out.get().mode, "none");
  for (auto& f : sign_ins) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(f.get().status, 200u) << "let in before the door closed, answered before the reset";
  }
  EXPECT_EQ(app->learner_count(), 0u);
  EXPECT_EQ(rows("UsageLog"), 0);
  EXPECT_EQ(sign_in_from(0).status, 503u);

  // A centre set up again in the same run serves its learners: the door is
  // open once more.
  set_setting("mode", "centre");
  set_setting("setupDone", "1");
  add_seat("seat-new", 99, "newcomer", "New Comer", cheap_hash("1234"));
  EXPECT_EQ(
      call_from(0, "POST", "/api/sign-in", "", std::string_view(sign_in_body("newcomer", "1234"))).status,
      200u);
}

}  // namespace
}  // namespace vellix::server::testing
