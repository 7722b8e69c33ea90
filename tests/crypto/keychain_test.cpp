// The real Secret Service store. These tests re-run this test program under
// a private session bus with a fresh, unlocked GNOME keyring in a temporary
// HOME (or with no bus at all), always under `timeout`, so the machine's own
// keyring is never touched.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/environment.hpp"
#include "base/process.hpp"
#include "crypto/keys.hpp"
#include "crypto/secret_store.hpp"
#include "support/temp_dir.hpp"
#include "support/tools.hpp"

namespace vellix::crypto {
namespace {

namespace fs = std::filesystem;
using vellix::testing::on_path;

constexpr const char* kChildVar = "VELLIX_KEYCHAIN_TEST_CHILD";

bool in_child(const char* role) {
  const char* v = std::getenv(kChildVar);
  return v != nullptr && std::string(v) == role;
}

// Runs this program's test `test` again as `role` in a private HOME, behind
// `argv` (more variables and wrapper programs), and checks that it passed.
void run_child(const std::string& role, const std::string& test, std::vector<std::string> argv,
               const testing::TempDir& home) {
  fs::create_directories(home.path() / "run");
  ::chmod((home.path() / "run").c_str(), 0700);
  // clang-format off
  std::vector<std::string> cmd = {
      "env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "VELLIX_FILE_KEYS", "-u", "DBUS_SESSION_BUS_ADDRESS",
      "HOME=" + home.path().string(),
      "XDG_RUNTIME_DIR=" + (home.path() / "run").string(),
      "XDG_DATA_HOME=" + (home.path() / "data").string(),
      "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
      "XDG_CACHE_HOME=" + (home.path() / "cache").string(),
      std::string(kChildVar) + "=" + role};
  // clang-format on
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  cmd.push_back(fs::read_symlink("/proc/self/exe").string());
  cmd.push_back("--gtest_filter=" + test);

  ProcessOptions opts;
  opts.timeout = std::chrono::seconds(120);
  opts.capture_stderr = true;
  auto r = system_process_runner().run(cmd, opts);
  EXPECT_FALSE(r.timed_out) << r.text();
  EXPECT_EQ(r.exit_code, 0) << r.text();
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.text();
}

TEST(KeychainTest, RealSecretServiceKeepsTheKeys) {
  if (in_child("real")) {
    auto store = make_system_secret_store();
    EXPECT_EQ(store->get("device-key"), std::nullopt);

    testing::TempDir dir;
    const MapEnvironment env;  // no VELLIX_FILE_KEYS: the keychain
    auto first = load_or_create_keys(dir.path(), env, *store);
    auto second = load_or_create_keys(dir.path(), env, *store);
    EXPECT_EQ(second.device_key.public_key(), first.device_key.public_key());
    EXPECT_EQ(second.data_key, first.data_key);
    EXPECT_EQ(store->get("data-key"), encode_key(first.data_key));
    EXPECT_FALSE(fs::exists(dir.path() / "dev-keys.json"));

    store->set("data-key", "replaced");
    EXPECT_EQ(store->get("data-key"), "replaced");
    // Another service's items are apart.
    EXPECT_EQ(make_system_secret_store("com.tolvane.vellix.other")->get("data-key"), std::nullopt);
    return;
  }
  for (const char* p : {"env", "timeout", "dbus-run-session", "gnome-keyring-daemon", "sh"}) {
    if (!on_path(p)) GTEST_SKIP() << p << " is not installed (scripts/setup installs it)";
  }
  testing::TempDir home;
  // The daemon reads the new keyring's password from standard input and
  // leaves the login keyring unlocked and default.
  const std::string script =
      "printf '%s' vellix-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit "
      "97\n"
      "exec \"$0\" \"$1\"";
  run_child("real", "KeychainTest.RealSecretServiceKeepsTheKeys",
            {"timeout", "-k", "5", "90", "dbus-run-session", "--", "sh", "-c", script}, home);
}

TEST(KeychainTest, NoReachableSecretServiceIsAClearStartError) {
  if (in_child("nobus")) {
    testing::TempDir dir;
    try {
      load_or_create_keys(dir.path());
      FAIL() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), "open the keychain");
      EXPECT_EQ(e.chain().rfind("open the keychain: read device-key from the keychain: ", 0), 0u)
          << e.chain();
    }
    return;
  }
  if (!on_path("env") || !on_path("timeout")) GTEST_SKIP() << "env or timeout is not installed";
  testing::TempDir home;
  run_child("nobus", "KeychainTest.NoReachableSecretServiceIsAClearStartError",
            {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.path() / "no-bus-here").string(), "timeout", "-k",
             "5", "90"},
            home);
}

TEST(KeychainTest, AStuckCallIsGivenUpAtItsTimeLimit) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  try {
    run_with_deadline(
        [cancelled] {
          while (!*cancelled) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        [cancelled] { *cancelled = true; }, std::chrono::milliseconds(50), "the secret service");
    FAIL() << "expected a time-out";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "the secret service did not answer within 0.05 seconds");
  }
  EXPECT_TRUE(*cancelled);

  // A call that ends in time gives its own outcome.
  int ran = 0;
  run_with_deadline([&ran] { ran = 1; }, nullptr, std::chrono::seconds(30), "x");
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(run_with_deadline([] { throw Error("boom"); }, nullptr, std::chrono::seconds(30), "x"), Error);
}

}  // namespace
}  // namespace vellix::crypto
