// The admin PIN and the app lock: the PIN's shape, the lock's states through
// set, lock, unlock and a restart, the lock without a PIN, and the waits a
// run of wrong PINs sets.

#include <argon2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <thread>

#include "account/account_fixture.hpp"
#include "commands/account_commands.hpp"
#include "commands/error_text.hpp"
#include "support/manual_clock.hpp"
#include "support/test_app.hpp"

namespace vellix {
namespace {

using testing::AccountFixture;

class AppLockTest : public AccountFixture {
 protected:
  std::pair<bool, bool> lock_state() {
    account::AppStatus s = status();
    return {s.adminLockOn, s.locked};
  }
};

TEST_F(AppLockTest, OnlyFourAsciiDigitsMakeAPin) {
  const std::string refused[] = {"123",
                                 "12345",
                                 "12a4",
                                 " 1234",
                                 "1234 ",
                                 "",
                                 "\u0661\u0662\u0663\u0664",   // Arabic-Indic digits
                                 "\uff11\uff12\uff13\uff14"};  // full-width digits
  for (const std::string& pin : refused) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(outcome(commands::set_admin_pin(app, Secret(pin))), "The PIN is 4 digits.");
    EXPECT_EQ(setting(db::setting::kAdminPinHash), std::nullopt);
    EXPECT_EQ(setting(db::setting::kLockOn), std::nullopt);
    EXPECT_FALSE(app->unlocked);
  }

  EXPECT_EQ(outcome(commands::set_admin_pin(app, Secret("1234"))), "ok");
  std::optional<std::string> hash = setting(db::setting::kAdminPinHash);
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *hash;
  EXPECT_EQ(hash->find("1234"), std::string::npos);
  EXPECT_EQ(setting(db::setting::kLockOn), "1");
}

TEST_F(AppLockTest, SetLockUnlockAndARestart) {
  EXPECT_EQ(lock_state(), std::make_pair(false, false));
  run(commands::set_admin_pin(app, Secret("1234")));
  EXPECT_EQ(lock_state(), std::make_pair(true, false)) << "whoever chose the PIN is not locked out";

  run(commands::lock_app(app));
  EXPECT_EQ(lock_state(), std::make_pair(true, true));
  for (const char* wrong : {"0000", "1234 ", "4321", "0000"}) {
    EXPECT_FALSE(run(commands::unlock_app(app, Secret(wrong)))) << wrong;
    EXPECT_EQ(lock_state(), std::make_pair(true, true));
  }
  EXPECT_TRUE(run(commands::unlock_app(app, Secret("1234"))));
  EXPECT_EQ(lock_state(), std::make_pair(true, false));

  // A new PIN replaces the old one without asking for it.
  run(commands::set_admin_pin(app, Secret("5678")));
  run(commands::lock_app(app));
  EXPECT_FALSE(run(commands::unlock_app(app, Secret("1234"))));
  EXPECT_TRUE(run(commands::unlock_app(app, Secret("5678"))));

  // The unlocked flag is memory only: a restart starts locked.
  app = app_on(rt);
  EXPECT_EQ(lock_state(), std::make_pair(true, true));

  // Turning the lock off keeps the PIN; turning it on again leaves this run
  // as it is.
  run(commands::set_lock_on(app, false));
  EXPECT_EQ(setting(db::setting::kLockOn), "0");
  EXPECT_EQ(lock_state(), std::make_pair(false, false));
  EXPECT_TRUE(setting(db::setting::kAdminPinHash));
  EXPECT_TRUE(run(commands::unlock_app(app, Secret("5678"))));
  run(commands::set_lock_on(app, true));
  EXPECT_EQ(lock_state(), std::make_pair(true, false));
}

TEST_F(AppLockTest, WithoutAPinTheLockCannotBeTurnedOnAndUnlockingAlwaysWorks) {
  EXPECT_EQ(outcome(commands::set_lock_on(app, true)), "Set a PIN first.");
  EXPECT_EQ(setting(db::setting::kLockOn), std::nullopt);
  EXPECT_EQ(outcome(commands::set_lock_on(app, false)), "ok");
  EXPECT_EQ(setting(db::setting::kLockOn), "0");
  EXPECT_TRUE(run(commands::unlock_app(app, Secret("anything"))));
  EXPECT_TRUE(app->unlocked);

  // A stored hash that is not a PHC string matches nothing, without error.
  set(db::setting::kAdminPinHash, "81dc9bdb52d04dc20036dbd8313ed055");
  set(db::setting::kLockOn, "1");
  run(commands::lock_app(app));
  EXPECT_FALSE(run(commands::unlock_app(app, Secret("1234"))));
  EXPECT_EQ(lock_state(), std::make_pair(true, true));
}


TEST(UnlockWaitTest, FreeTriesThenTenSecondsDoublingUpToFiveMinutes) {
  const LimitOptions o;
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {0, 0},  {1, 0},  {4, 0},   {5, 10},   {6, 20},   {7, 40},
      {8, 80}, {9, 160}, {10, 300}, {11, 300}, {1000, 300}, {INT64_MAX, 300},
  };
  for (auto [fails, wait] : cases) EXPECT_EQ(unlock_wait_after(o, fails).count(), wait) << fails;

  using namespace std::chrono_literals;
  const SysTime now{std::chrono::seconds(1'772'357'405)};  // 2026-03-01T09:30:05Z
  const std::pair<std::optional<std::string>, std::optional<std::int64_t>> left[] = {
      {std::nullopt, std::nullopt},
      {"soon", std::nullopt},
      {"2026-03-01T09:30:05.000Z", std::nullopt},  // not later than now
      {"2026-03-01T09:30:04.000Z", std::nullopt},
      {"2026-03-01T09:30:05.200Z", 1},  // rounded up
      {"2026-03-01T09:30:15.000Z", 10},
      {"2026-03-01T09:35:05.000Z", 300},
      // Further ahead than any wait: the clock was set back since; no wait.
      {"2026-03-01T09:35:06.000Z", std::nullopt},
      {"2027-03-01T09:30:05.000Z", std::nullopt},
  };
  for (const auto& [until, seconds] : left) {
    std::optional<std::chrono::seconds> got = commands::unlock_wait_left(until, now, o);
    EXPECT_EQ(got ? std::optional<std::int64_t>(got->count()) : std::nullopt, seconds) << until.value_or("none");
  }
}

// The unlock command on a wall clock the test moves, with the admin PIN
// "1234" stored at the lowest hashing cost.
class UnlockBackOffTest : public AppLockTest {
 protected:
  UnlockBackOffTest() {
    app = clocked_app();
    std::array<std::uint8_t, 16> salt{};
    std::array<char, 128> encoded{};
    std::array<std::uint8_t, 32> hash{};
    EXPECT_EQ(argon2_hash(1, 8, 1, "1234", 4, salt.data(), salt.size(), hash.data(), hash.size(), encoded.data(),
                          encoded.size(), Argon2_id, ARGON2_VERSION_13),
              ARGON2_OK);
    set(db::setting::kAdminPinHash, encoded.data());
    set(db::setting::kLockOn, "1");
  }

  // An App over this test's store: what a restart of the program gives.
  std::shared_ptr<App> clocked_app() {
    return make_test_app(dir, rt, {.port = kPort, .data_key = data_key, .clock = wall, .monotonic = mono});
  }

  // "true", "false", or the error text the page gets.
  std::string try_unlock(const std::string& pin) {
    try {
      return run(commands::unlock_app(app, Secret(pin))) ? "true" : "false";
    } catch (...) {
      return commands::error_text(std::current_exception());
    }
  }

  static std::string wait_text(int seconds) {
    return fmt::format("Too many wrong PINs. Try again in {} s.", seconds);
  }

  std::shared_ptr<testing::ManualClock> wall =
      std::make_shared<testing::ManualClock>(SysTime{std::chrono::seconds(1'772'357'405)});
};

TEST_F(UnlockBackOffTest, AfterFiveWrongPinsEachTryWaitsLongerEvenAcrossARestartUntilARightPin) {
  using namespace std::chrono_literals;
  for (int n = 1; n <= 4; ++n) {
    EXPECT_EQ(try_unlock("0000"), "false");
    EXPECT_EQ(setting(db::setting::kUnlockFails), std::to_string(n));
    EXPECT_EQ(setting(db::setting::kUnlockWaitUntil), std::nullopt);
  }
  EXPECT_EQ(try_unlock("0000"), "false");
  EXPECT_EQ(setting(db::setting::kUnlockWaitUntil), "2026-03-01T09:30:15.000Z");

  // Within the wait even the right PIN is refused at once, and nothing
  // changes.
  EXPECT_EQ(try_unlock("1234"), wait_text(10));
  EXPECT_EQ(lock_state(), std::make_pair(true, true));
  EXPECT_EQ(setting(db::setting::kUnlockFails), "5");
  wall->t += 9500ms;
  EXPECT_EQ(try_unlock("1234"), wait_text(1));
  wall->t += 500ms;

  // Each further wrong PIN doubles the wait, up to five minutes.
  for (int wait : {20, 40, 80, 160, 300, 300}) {
    EXPECT_EQ(try_unlock("0000"), "false");
    EXPECT_EQ(try_unlock("0000"), wait_text(wait));
    wall->t += std::chrono::seconds(wait);
  }
  EXPECT_EQ(setting(db::setting::kUnlockFails), "11");

  // A restart keeps the run and its wait.
  EXPECT_EQ(try_unlock("0000"), "false");
  wall->t += 100s;
  app = clocked_app();
  EXPECT_EQ(lock_state(), std::make_pair(true, true));
  EXPECT_EQ(try_unlock("1234"), wait_text(200));
  wall->t += 200s;

  // The right PIN unlocks and ends the run: five free tries again.
  EXPECT_EQ(try_unlock("1234"), "true");
  EXPECT_EQ(lock_state(), std::make_pair(true, false));
  EXPECT_EQ(setting(db::setting::kUnlockFails), std::nullopt);
  EXPECT_EQ(setting(db::setting::kUnlockWaitUntil), std::nullopt);
  run(commands::lock_app(app));
  for (int n = 1; n <= 4; ++n) EXPECT_EQ(try_unlock("0000"), "false");
  EXPECT_EQ(try_unlock("1234"), "true");
}

TEST_F(UnlockBackOffTest, TriesMadeAtOnceEachCount) {
  std::array<std::string, 8> outcomes;
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = try_unlock("0000"); });
  }
  for (auto& t : threads) t.join();
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::array<std::string, 8>{wait_text(10), wait_text(10), wait_text(10), "false", "false",
                                                  "false", "false", "false"}));
  EXPECT_EQ(setting(db::setting::kUnlockFails), "5");
}

}  // namespace
}  // namespace vellix
