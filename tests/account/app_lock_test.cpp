// The admin PIN and the app lock: the PIN's shape, the lock's states through
// set, lock, unlock and a restart, and the lock without a PIN.

#include <gtest/gtest.h>

#include "account/account_fixture.hpp"
#include "commands/account_commands.hpp"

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

}  // namespace
}  // namespace vellix
