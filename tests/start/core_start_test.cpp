// Core start: a first and a second start, the learner port bound once and
// handed to the server, the stored cloud session, LAN presence by mode, the
// failures that stop start, and the ordered stop.

#include "start/core_start.hpp"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "crypto/seal.hpp"
#include "db/connection.hpp"
#include "db/settings.hpp"
#include "start_fixture.hpp"
#include "support/umask_scope.hpp"

namespace vellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::accepts;
using testing::CoreStartFixture;
using testing::eventually;
using testing::hold_port;
using testing::PortBlock;

class CoreStartTest : public CoreStartFixture {};

TEST_F(CoreStartTest, AFirstStartMakesEverythingAndASecondReusesIt) {
  log::init("info");
  std::string device;
  {
    log::Capture capture;
    StartedCore core = core_start(rt, options());
    ASSERT_TRUE(core.app && core.presence && core.tasks);
    device = core.app->device_id;
    EXPECT_EQ(device, crypto::device_id(core.app->device_key.public_key(), "test-machine"));
    EXPECT_EQ(core.app->data_dir, dir.path() / "data");
    EXPECT_EQ(core.app->version, "0.2.0");
    EXPECT_EQ(core.addr.address().to_string(), "0.0.0.0");
    EXPECT_EQ(core.addr.port(), core.app->port);
    EXPECT_TRUE(accepts(core.app->port));
    EXPECT_FALSE(core.app->cloud_token());
    EXPECT_TRUE(core.app->lan());  // the scan is stored
    EXPECT_TRUE(capture.contains("INFO vellix_core::db: applied migration 0002_remote_exam"));
    EXPECT_EQ(timekeeper_starts.load(), 1);
    stop_core(rt, core);
    EXPECT_EQ(timekeeper->stops.load(), 1);
    EXPECT_FALSE(accepts(core.app->port));
  }
  EXPECT_TRUE(fs::is_directory(dir.path() / "data" / "pictures"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "dev-keys.json"));
  {
    auto conn = db::open_connection((dir.path() / "data" / "vellix.db").string(), true);
    EXPECT_EQ(conn->execAndGet("PRAGMA user_version").getInt(), 3);
  }

  log::Capture capture;
  StartedCore again = core_start(rt, options());
  EXPECT_EQ(again.app->device_id, device);
  EXPECT_FALSE(capture.contains("applied migration"));
  stop_core(rt, again);
}

// The port is bound by core start itself and stays bound: no other program
// can take it between start and the server, and the server serves on it.
TEST_F(CoreStartTest, TheFirstFreePortIsBoundOnceAndHandedToTheServer) {
  log::init("info");
  for (unsigned taken : {0u, 3u}) {
    SCOPED_TRACE(taken);
    PortBlock ports;
    ASSERT_NE(ports.base(), 0) << "no 20 free ports found";
    ports.release_from(taken);
    log::Capture capture;
    StartedCore core = core_start(rt, options(ports.base()));
    const auto chosen = static_cast<std::uint16_t>(ports.base() + taken);
    EXPECT_EQ(core.app->port, chosen);
    EXPECT_EQ(core.addr.port(), chosen);
    EXPECT_EQ(hold_port(chosen), -1);  // already bound, at once
    EXPECT_TRUE(accepts(chosen));
    EXPECT_TRUE(capture.contains(fmt::format("local server on http://0.0.0.0:{}", chosen)));
    EXPECT_EQ(core.app->lan()->url, fmt::format("http://127.0.0.1:{}", chosen));
    stop_core(rt, core);
  }
}

TEST_F(CoreStartTest, NoFreePortKeepsTheBaseAndTheServerReportsTheBindError) {
  log::init("info");
  PortBlock ports;
  ASSERT_NE(ports.base(), 0) << "no 20 free ports found";
  log::Capture capture;
  StartedCore core = core_start(rt, options(ports.base()));
  EXPECT_EQ(core.app->port, ports.base());
  EXPECT_EQ(core.addr.port(), ports.base());
  EXPECT_TRUE(core.tasks->server.finished());
  EXPECT_TRUE(capture.contains(fmt::format(
      "ERROR vellix_core: local server stopped: bind 0.0.0.0:{}: Address already in use", ports.base())))
      << fmt::format("{}", fmt::join(capture.lines(), "\n"));
  // The core works all the same.
  EXPECT_EQ(rt.block_on(db::get_setting(core.app->db, "mode")), std::nullopt);
  stop_core(rt, core);
}

TEST_F(CoreStartTest, AboveTheHighestSearchedBaseOnlyTheBaseIsTried) {
  log::init("info");
  // 65515 still searches: with it taken, 65516 is chosen.
  int held = hold_port(65515);
  int next = hold_port(65516);
  if (next >= 0) ::close(next);
  if (held < 0 || next < 0) {
    if (held >= 0) ::close(held);
    GTEST_SKIP() << "ports 65515 and 65516 are not free here";
  }
  {
    StartedCore core = core_start(rt, options(65515));
    EXPECT_EQ(core.app->port, 65516);
    stop_core(rt, core);
  }
  ::close(held);
  // 65516 taken as the base: no search; the base is kept with its error.
  held = hold_port(65516);
  ASSERT_GE(held, 0);
  log::Capture capture;
  StartedCore core = core_start(rt, options(65516));
  EXPECT_EQ(core.app->port, 65516);
  EXPECT_TRUE(capture.contains("local server stopped: bind 0.0.0.0:65516: Address already in use"));
  stop_core(rt, core);
  ::close(held);
}

TEST_F(CoreStartTest, TheStoredCloudSessionIsRestoredOnlyWhenItOpens) {
  // A first start makes the keys; the test then stores a session as sign-in
  // would, or a broken one.
  crypto::Key32 data_key{};
  {
    StartedCore core = core_start(rt, options());
    data_key = core.app->data_key;
    stop_core(rt, core);
  }
  crypto::Key32 other{};
  other.fill(3);
  const std::string good = base64_encode(crypto::seal(data_key, std::string_view("tok-123")));
  const std::uint8_t not_text[] = {0xff, 0xfe};
  struct Case {
    std::string stored;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {good, "tok-123"},
      {"not base64!", std::nullopt},
      {base64_encode(crypto::seal(other, std::string_view("tok-123"))), std::nullopt},
      {base64_encode(crypto::seal(data_key, std::span<const std::uint8_t>(not_text))), std::nullopt},
      {good.substr(0, 8), std::nullopt},
  };
  for (const Case& c : cases) {
    {
      SQLite::Database conn((dir.path() / "data" / "vellix.db").string(), SQLite::OPEN_READWRITE);
      SQLite::Statement put(conn, "INSERT OR REPLACE INTO Setting (key, value) VALUES ('cloudToken', ?1)");
      put.bind(1, c.stored);
      put.exec();
    }
    StartedCore core = core_start(rt, options());
    EXPECT_EQ(core.app->cloud_token(), c.token) << c.stored;
    stop_core(rt, core);
  }
}

// A centre announces itself once the server and the timekeeper run; any
// other mode does not.
TEST_F(CoreStartTest, LanPresenceStartsOnlyForACentreAfterBothTasks) {
  fake.net->set({{"en0", lan::testing::ip("10.0.0.5")}});
  struct Seen {
    std::mutex mu;
    std::vector<std::string> order;
  };
  auto seen = std::make_shared<Seen>();
  class WatchingFirewall final : public lan::Firewall {
   public:
    WatchingFirewall(std::shared_ptr<Seen> s, std::atomic<int>& tk, std::uint16_t& port)
        : s_(std::move(s)), tk_(tk), port_(port) {}
    lan::FirewallStatus allow_incoming() override {
      std::lock_guard g(s_->mu);
      s_->order.push_back(fmt::format("firewall server={} timekeeper={}", accepts(port_), tk_.load()));
      return {"Registered.", std::nullopt, true};
    }

   private:
    std::shared_ptr<Seen> s_;
    std::atomic<int>& tk_;
    std::uint16_t& port_;
  };
  PortBlock ports;
  ASSERT_NE(ports.base(), 0);
  ports.release_from(0);
  std::uint16_t port = ports.base();

  for (const char* mode : {"", "personal", "Centre", "centre"}) {
    SCOPED_TRACE(mode);
    CoreStartOptions o = options(port);
    o.network.firewall = std::make_shared<WatchingFirewall>(seen, timekeeper_starts, port);
    if (*mode) {
      StartedCore first = core_start(rt, options(port));
      rt.block_on(db::set_setting(first.app->db, "mode", mode));
      stop_core(rt, first);
    }
    timekeeper_starts = 0;
    StartedCore core = core_start(rt, std::move(o));
    std::vector<std::string> order;
    {
      std::lock_guard g(seen->mu);
      order = std::exchange(seen->order, {});
    }
    if (std::string(mode) == "centre") {
      EXPECT_EQ(order, std::vector<std::string>{"firewall server=true timekeeper=1"});
      EXPECT_EQ(core.app->mdns_host(), "vellix.local");
      EXPECT_TRUE(core.presence->announced());
      EXPECT_EQ(core.app->firewall()->ok, true);
    } else {
      EXPECT_TRUE(order.empty());
      EXPECT_FALSE(core.presence->announced());
      EXPECT_EQ(core.app->mdns_host(), std::nullopt);
    }
    stop_core(rt, core);
  }
}

TEST_F(CoreStartTest, FailuresStopStartWithTheirContextAndLeaveNothingRunning) {
  class BrokenKeychain final : public crypto::SecretStore {
   public:
    std::optional<std::string> get(std::string_view) override { throw Error("the keyring is locked"); }
    void set(std::string_view, std::string_view) override { throw Error("the keyring is locked"); }
  };
  BrokenKeychain keychain;
  MapEnvironment no_keys_file;
  std::ofstream(dir.path() / "a-file") << "x";
  PortBlock ports;
  ASSERT_NE(ports.base(), 0);
  ports.release_from(0);

  struct Case {
    std::string name;
    std::function<void(CoreStartOptions&)> change;
    std::string display;
    std::string chain;
  };
  const std::vector<Case> cases = {
      {"data dir under a file", [&](CoreStartOptions& o) { o.data_dir = dir.path() / "a-file" / "data"; },
       "create data dir", "create data dir: Not a directory"},
      {"path not text", [&](CoreStartOptions& o) { o.data_dir = dir.path() / "bad\xff" / "data"; }, "db path",
       "db path"},
      {"keychain",
       [&](CoreStartOptions& o) {
         o.environment = &no_keys_file;
         o.keychain = &keychain;
       },
       "open the keychain", "open the keychain: read device-key from the keychain: the keyring is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreStartOptions o = options(ports.base());
    c.change(o);
    try {
      core_start(rt, std::move(o));
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), c.display);
      EXPECT_EQ(e.chain(), c.chain);
    }
    // Neither the port nor a server nor a timekeeper is left behind.
    EXPECT_FALSE(accepts(ports.base()));
    int fd = hold_port(ports.base());
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(timekeeper_starts.load(), 0);
  }
}

// The core stopped in the middle of a stream of writes: everything the
// store acknowledged is in the file, the timekeeper's last write included,
// and every writer heard back.
TEST_F(CoreStartTest, AnOrderedStopKeepsEveryAcknowledgedWrite) {
  StartedCore core = core_start(rt, options());
  std::shared_ptr<App> app = core.app;
  timekeeper->on_stop = [app]() -> awaitable<void> {
    co_await db::set_setting(app->db, "timekeeper-last-tick", "1");
  };

  struct Ledger {
    std::mutex mu;
    std::vector<std::string> acknowledged;
    std::vector<std::string> refused;
    std::atomic<int> finished{0};
  };
  auto ledger = std::make_shared<Ledger>();
  constexpr int kWriters = 16;
  for (int w = 0; w < kWriters; ++w) {
    rt.spawn([app, ledger, w]() -> awaitable<void> {
      for (int i = 0;; ++i) {
        std::string key = fmt::format("w{}-{}", w, i);
        std::string refusal;
        try {
          co_await db::set_setting(app->db, key, "v");
        } catch (const std::exception& e) {
          refusal = e.what();
        }
        std::lock_guard g(ledger->mu);
        if (!refusal.empty()) {
          ledger->refused.push_back(refusal);
          break;
        }
        ledger->acknowledged.push_back(std::move(key));
      }
      ++ledger->finished;
    });
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(ledger->mu);
    return ledger->acknowledged.size() > 500;
  }));
  // The writer is held for a moment with every writer's next write queued
  // behind it, so the stop meets a full queue.
  auto holding = std::make_shared<std::promise<void>>();
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  rt.spawn(app->db.write([holding, gate](SQLite::Database&) {
    holding->set_value();
    gate.wait();
  }));
  ASSERT_EQ(holding->get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return app->db.queued_writes() >= static_cast<std::size_t>(kWriters); }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stop_core(rt, core);
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load());
  release.set_value();
  stopper.join();
  // Nothing is left in the queue when the stop returns.
  EXPECT_EQ(app->db.queued_writes(), 0u);
  EXPECT_EQ(timekeeper->stops.load(), 1);
  // Every writer ends: its next write is refused now that the store is shut.
  ASSERT_TRUE(eventually([&] { return ledger->finished.load() == kWriters; }));
  rt.stop();

  std::set<std::string> stored;
  {
    auto conn = db::open_connection((dir.path() / "data" / "vellix.db").string(), true);
    SQLite::Statement q(*conn, "SELECT key FROM Setting");
    while (q.executeStep()) stored.insert(q.getColumn(0).getString());
  }
  std::lock_guard g(ledger->mu);
  for (const std::string& key : ledger->acknowledged) ASSERT_TRUE(stored.contains(key)) << key;
  EXPECT_TRUE(stored.contains("timekeeper-last-tick"));
  EXPECT_EQ(ledger->refused, std::vector<std::string>(kWriters, "writer task is gone"));
  // A second stop does nothing.
  stop_core(rt, core);
  EXPECT_EQ(timekeeper->stops.load(), 1);
}

// The stop closes the store: every connection is closed, the write-ahead log
// checkpointed, and the data directory holds the store file alone, as an
// ordered stop should leave it. The App lives on with its store handle;
// reading or writing through it then fails with an error, at once.
TEST_F(CoreStartTest, TheStopClosesTheStoreAndLaterStoreCallsFailCleanly) {
  StartedCore core = core_start(rt, options());
  rt.block_on(db::set_setting(core.app->db, "mode", "personal"));
  stop_core(rt, core);

  const fs::path data = dir.path() / "data";
  std::set<std::string> store_files;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("vellix.db")) store_files.insert(name);
  }
  EXPECT_EQ(store_files, std::set<std::string>{"vellix.db"});

  auto outcome = [this](auto call) -> std::string {
    auto answer = asio::co_spawn(rt.executor(), std::move(call), asio::use_future);
    if (answer.wait_for(20s) != std::future_status::ready) return "<no answer>";
    try {
      answer.get();
      return "ok";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  EXPECT_EQ(outcome(db::get_setting(core.app->db, "mode")), "the store is closed");
  EXPECT_EQ(outcome(db::set_setting(core.app->db, "mode", "centre")), "writer task is gone");

  auto conn = db::open_connection((data / "vellix.db").string(), true);
  EXPECT_EQ(conn->execAndGet("SELECT value FROM Setting WHERE key = 'mode'").getString(), "personal");
}

// The store holds every PIN hash. Whatever the umask, the data directory and
// everything core start and the store write in it are the user's alone; a
// folder or store file left open to others by an earlier run is tightened
// at the next start, and the folders say so.
TEST_F(CoreStartTest, TheDataDirectoryAndEverythingInItArePrivateWhateverTheUmask) {
  log::init("info");
  auto mode = [](const fs::path& p) { return testing::mode_of(p.c_str()); };
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    testing::UmaskScope umask(mask);
    testing::TempDir here;
    const fs::path data = here.path() / "share" / "data";  // its parent is missing too
    const fs::path pictures = data / "pictures";
    auto start = [&] {
      CoreStartOptions o = options();
      o.data_dir = data;
      return core_start(rt, std::move(o));
    };
    auto expect_private = [&] {
      EXPECT_EQ(mode(data), 0700);
      EXPECT_EQ(mode(pictures), 0700);
      for (const char* file : {"vellix.db", "vellix.db-wal", "vellix.db-shm", "dev-keys.json"}) {
        EXPECT_EQ(mode(data / file), 0600) << file;
      }
      for (const auto& entry : fs::recursive_directory_iterator(data)) {
        EXPECT_EQ(mode(entry.path()) & 077, 0) << entry.path();
      }
    };

    {
      StartedCore core = start();
      rt.block_on(db::set_setting(core.app->db, "mode", "personal"));
      EXPECT_EQ(mode(here.path() / "share"), 0700);
      expect_private();
      stop_core(rt, core);
    }

    // As an earlier version left them: open to others, with a write-ahead
    // log and shared memory beside the store.
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(pictures.c_str(), 0775), 0);
    ASSERT_EQ(::chmod((data / "vellix.db").c_str(), 0644), 0);
    for (const char* file : {"vellix.db-wal", "vellix.db-shm"}) {
      std::ofstream(data / file, std::ios::binary) << std::string(32, '\0');  // no valid header: ignored
      ASSERT_EQ(::chmod((data / file).c_str(), 0644), 0) << file;
    }
    log::Capture capture;
    StartedCore core = start();
    EXPECT_EQ(rt.block_on(db::get_setting(core.app->db, "mode")), "personal");
    expect_private();
    for (auto [folder, was] : {std::pair{data, 0755}, std::pair{pictures, 0775}}) {
      EXPECT_TRUE(capture.contains(fmt::format(
          "INFO vellix_core: the folder {} was open to other users (mode {:04o}); it is private now (mode 0700)",
          folder.string(), was)))
          << fmt::format("{}", fmt::join(capture.lines(), "\n"));
    }
    stop_core(rt, core);
  }
}

}  // namespace
}  // namespace vellix
