#pragma once
// An App over a real store in a test's temporary directory, with a fixed
// device identity and data key, so every suite builds it one way.

#include <cstdint>
#include <memory>

#include "crypto/seal.hpp"
#include "db/engine.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"
#include "support/temp_dir.hpp"

namespace vellix::testing {

// A key whose first byte is `first`, the rest zero.
inline crypto::Key32 test_key(std::uint8_t first) {
  crypto::Key32 key{};
  key[0] = first;
  return key;
}

struct TestAppOptions {
  std::uint16_t port = 8080;
  // Packs sealed by a test must use this same key.
  crypto::Key32 data_key = test_key(2);
  std::uint8_t device_seed = 1;
  ClockPtr clock = system_clock_ptr();
  MonotonicClockPtr monotonic = monotonic_clock_ptr();
  cloud::PictureLimits picture_limits{};
  LimitOptions limits{};
  std::chrono::milliseconds reset_wait_limit = std::chrono::seconds(30);
};

// The App's store is `dir`/vellix.db (created and migrated on first open),
// its store work on `rt`'s blocking pool.
inline std::shared_ptr<App> make_test_app(const TempDir& dir, Runtime& rt, TestAppOptions options = {}) {
  return std::make_shared<App>(App::Parts{
      .db = db::Db::open(dir.file("vellix.db"), rt.blocking_executor()),
      .device_id = "0123456789abcdef0123456789abcdef",
      .data_dir = dir.path(),
      .pictures_dir = dir.path() / "pictures",
      .version = "0.2.0",
      .device_key = crypto::SigningKey::from_seed(test_key(options.device_seed)),
      .data_key = options.data_key,
      .port = options.port,
      .clock = std::move(options.clock),
      .monotonic = std::move(options.monotonic),
      .picture_limits = options.picture_limits,
      .limits = options.limits,
      .reset_wait_limit = options.reset_wait_limit,
  });
}

}  // namespace vellix::testing
