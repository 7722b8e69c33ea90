#pragma once
// A real local server on 127.0.0.1 (port 0) over a migrated store in a
// temporary directory, with a runtime, a standing wall clock and handlers
// that tests may replace.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "db/settings.hpp"
#include "server/local_server.hpp"
#include "server/raw_client.hpp"
#include "state/app.hpp"
#include "support/loopback_listener.hpp"
#include "support/manual_clock.hpp"
#include "support/runtime_fixture.hpp"
#include "support/test_app.hpp"

namespace vellix::server::testing {

using namespace std::chrono_literals;
using vellix::testing::TempDir;

// 2026-03-01T09:30:05Z
inline constexpr SysTime kNow{std::chrono::seconds(1'772'357'405)};

inline std::shared_ptr<App> make_test_app(const TempDir& dir, Runtime& rt, ClockPtr clock) {
  return vellix::testing::make_test_app(dir, rt, {.port = 0, .clock = std::move(clock)});
}

using vellix::testing::loopback_listener;

// Handlers that record which one ran and answer 200 with its name.
struct Recorder {
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
  Handlers handlers();
};

class ServerTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  void start(ServerOptions options = {}) {
    server.emplace(start_local_server(rt, app, loopback_listener(rt), std::move(options)));
    port = server->local_endpoint()->port();
  }

  void stop() {
    if (!server) return;
    server->stop();
    rt.block_on(server->wait());
    server.reset();
  }

  void set_setting(std::string key, std::string value) {
    rt.block_on(db::set_setting(app->db, std::move(key), std::move(value)));
  }

  std::optional<Reply> fetch(std::string_view raw, bool head = false) {
    return server::testing::fetch(port, raw, head);
  }

  TempDir dir;
  Runtime rt{4, 4};
  std::shared_ptr<vellix::testing::ManualClock> clock = std::make_shared<vellix::testing::ManualClock>(kNow);
  std::shared_ptr<App> app = make_test_app(dir, rt, clock);
  std::optional<LocalServer> server;
  std::uint16_t port = 0;
};

// A server whose every route is one of the recorder's handlers.
class RecordingServerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.handlers = recorder.handlers();
    start(std::move(o));
  }
  Recorder recorder;
};

}  // namespace vellix::server::testing
