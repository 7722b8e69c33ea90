// Set-up: the data directory and its private fallback, the ready line, the
// core stored in the shell, the start-up task, a boot failure, and the
// shell's end.

#include "start/setup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log.hpp"
#include "start_fixture.hpp"

namespace vellix {
namespace {

namespace fs = std::filesystem;
using testing::CoreStartFixture;
using testing::eventually;

// Each case maps environment variables to the expected per-user directory: an absolute
// XDG_DATA_HOME wins, a relative or empty one falls back to HOME plus .local/share, and an empty,
// relative or missing HOME gives no directory at all.
TEST(DataDirTest, ThePerUserDirectory) {
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<fs::path> dir;
  };
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/a"}}, fs::path("/x/data/com.tolvane.vellix.desktop")},
      {{{"HOME", "/home/a"}}, fs::path("/home/a/.local/share/com.tolvane.vellix.desktop")},
      // A relative or empty base does not count.
      {{{"XDG_DATA_HOME", "rel"}, {"HOME", "/home/a"}},
       fs::path("/home/a/.local/share/com.tolvane.vellix.desktop")},
      {{{"XDG_DATA_HOME", ""}, {"HOME", ""}}, std::nullopt},
      {{{"HOME", "home/a"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(user_data_dir(MapEnvironment(c.vars)), c.dir);
}

// Collapses private_fallback_dir's outcome into one comparable string: the thrown Error's full
// chain, or "(no error)" when it returns normally.
std::string fallback_error(const fs::path& root) {
  try {
    private_fallback_dir(root);
  } catch (const Error& e) {
    return e.chain();
  }
  return "(no error)";
}

TEST(DataDirTest, TheFallbackIsPrivateToTheUser) {
  testing::TempDir root;
  // The fallback is named after the caller's uid, so each user on the machine gets a separate
  // directory under the same root.
  const fs::path dir = root.path() / ("vellix-" + std::to_string(::getuid()));
  ASSERT_EQ(private_fallback_dir(root.path()), dir);
  struct stat st {};
  // lstat rather than stat, so the mode and owner checked belong to the entry itself and not to
  // whatever a link might point at.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  // Found again as it is.
  EXPECT_EQ(private_fallback_dir(root.path()), dir);

  // Every refusal below carries this prefix, followed by the specific reason.
  const std::string context = "private data dir " + dir.string() + ": ";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  EXPECT_EQ(fallback_error(root.path()), context + "open to other users (mode 0755)");
  fs::remove(dir);

  // Something put there in advance by someone else is never used.
  fs::create_directories(root.path() / "elsewhere");
  // A symlink, even one pointing at a real directory, is refused as "not a directory".
  fs::create_directory_symlink(root.path() / "elsewhere", dir);
  EXPECT_EQ(fallback_error(root.path()), context + "not a directory");
  fs::remove(dir);
  std::ofstream(dir) << "x";
  EXPECT_EQ(fallback_error(root.path()), context + "not a directory");
  fs::remove(dir);
  // Handing the directory to another uid needs root, so this case runs only when the tests run as
  // root.
  if (::getuid() == 0) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
    EXPECT_EQ(fallback_error(root.path()), context + "owned by another user (uid 4242)");
  }
  // A temporary directory that does not exist.
  EXPECT_EQ(fallback_error(root.path() / "missing"), "private data dir " +
                                                         (root.path() / "missing" / dir.filename()).string() +
                                                         ": No such file or directory");
}

class SetupTest : public CoreStartFixture {
 protected:
  // Replaces both start-up steps with recorders that append to steps under mu. The check-in step
  // records itself and then throws "offline", to show that a failing step is logged as a warning
  // and does not stop set-up.
  SetupOptions setup_options() {
    SetupOptions o;
    o.core = options();
    // Cleared so set-up falls back to the program's own version, which the ready-line check then
    // expects to read 0.2.0.
    o.core.version.clear();  // the program's own
    o.startup.probe_online = [this](std::shared_ptr<App> app) -> awaitable<void> {
      std::lock_guard g(mu);
      steps.push_back(app ? "probe" : "probe without app");
      co_return;
    };
    o.startup.auto_check_in = [this](std::shared_ptr<App>) -> awaitable<void> {
      {
        std::lock_guard g(mu);
        steps.push_back("check-in");
      }
      throw Error("offline");
    };
    return o;
  }

  // Shared with setup_app, which stores the started core here; await_core_app and lock_core read
  // it back.
  std::shared_ptr<commands::Shell> shell = std::make_shared<commands::Shell>();
  std::mutex mu;
  std::vector<std::string> steps;
};

TEST_F(SetupTest, StoresTheCoreLogsTheReadyLineAndRunsTheStartUpTaskOnce) {
  log::init("info");
  log::Capture capture;
  StartedCore core = setup_app(rt, shell, setup_options());
  EXPECT_TRUE(capture.contains(fmt::format(
      "INFO vellix_desktop_lib: Vellix Desktop 0.2.0 ready; local server 0.0.0.0:{}", core.addr.port())));
  EXPECT_EQ(rt.block_on(commands::await_core_app(shell)), core.app);
  // The start-up steps run as a separate task after setup_app returns, so the test polls until
  // both have been recorded.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return steps.size() == 2;
  }));
  EXPECT_TRUE(
      eventually([&] { return capture.contains("WARN vellix_desktop_lib: automatic check-in: offline"); }));
  {
    std::lock_guard g(mu);
    EXPECT_EQ(steps, (std::vector<std::string>{"probe", "check-in"}));
  }

  // Stopping through the shell also stops the timekeeper and the server and clears the stored
  // core. The gate then reports the app as still starting, and a second shutdown finds nothing to
  // stop.
  shutdown_app(rt, *shell);
  EXPECT_EQ(timekeeper->stops.load(), 1);
  EXPECT_FALSE(testing::accepts(core.addr.port()));
  try {
    rt.block_on(commands::await_core_app(shell));
    ADD_FAILURE() << "the gate opened after the stop";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The app is still starting.");
  }
  shutdown_app(rt, *shell);  // nothing stored: nothing to do
}

TEST_F(SetupTest, ABootFailureCarriesEveryCauseAndStoresNothing) {
  std::ofstream(dir.path() / "a-file") << "x";
  SetupOptions o = setup_options();
  o.core.data_dir = dir.path() / "a-file" / "data";
  try {
    setup_app(rt, shell, std::move(o));
    ADD_FAILURE() << "set-up succeeded";
  } catch (const Error& e) {
    // The boot failure puts "boot failed" in front of the whole cause chain.
    EXPECT_STREQ(e.what(), "boot failed: create data dir: Not a directory");
  }
  // No core is stored and no start-up step runs when start fails.
  EXPECT_FALSE(rt.block_on(shell->lock_core()).core);
  std::lock_guard g(mu);
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace vellix
