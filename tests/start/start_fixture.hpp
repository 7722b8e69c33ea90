#pragma once
// Core start against a real store in a temporary directory, the keys file,
// a fixed machine identity and fake network parts; learner ports from a
// block of 20 that the test holds itself.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <random>

#include "base/environment.hpp"
#include "crypto/machine_identity.hpp"
#include "lan/lan_fakes.hpp"
#include "runtime/runtime.hpp"
#include "start/core_start.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vellix::testing {

// A listening socket on 0.0.0.0:port without address reuse, as another
// program holding the port would have it; -1 when the port is taken.
inline int hold_port(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether something accepts connections on 127.0.0.1:port now.
inline bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// 20 consecutive ports below the system's ephemeral range, all held by the
// test until released one by one.
class PortBlock {
 public:
  PortBlock() {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200 && base_ == 0; ++attempt) {
      auto base = static_cast<std::uint16_t>(20000 + 20 * (rng() % 600));
      std::vector<int> fds;
      for (unsigned i = 0; i < kPortAttempts; ++i) {
        int fd = hold_port(static_cast<std::uint16_t>(base + i));
        if (fd < 0) break;
        fds.push_back(fd);
      }
      if (fds.size() == kPortAttempts) {
        base_ = base;
        fds_ = std::move(fds);
      } else {
        for (int fd : fds) ::close(fd);
      }
    }
  }
  ~PortBlock() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  PortBlock(const PortBlock&) = delete;
  PortBlock& operator=(const PortBlock&) = delete;

  std::uint16_t base() const { return base_; }
  // Lets ports base + from .. base + 19 go.
  void release_from(unsigned from) {
    for (unsigned i = from; i < fds_.size(); ++i) {
      if (fds_[i] >= 0) ::close(fds_[i]);
      fds_[i] = -1;
    }
  }

 private:
  std::uint16_t base_ = 0;
  std::vector<int> fds_;
};

class FixedMachine final : public crypto::MachineIdentity {
 public:
  std::optional<std::string> platform_id() override { return "test-machine"; }
  std::optional<std::string> host_name() override { return "test-host"; }
};

// A timekeeper stand-in: counts starts, and its stop runs `on_stop` first.
class FakeTimekeeper final : public CoreTask {
 public:
  std::function<awaitable<void>()> on_stop;
  std::atomic<int> stops{0};
  awaitable<void> stop() override {
    if (on_stop) co_await on_stop();
    ++stops;
  }
};

class CoreStartFixture : public ::testing::Test {
 protected:
  CoreStartOptions options(std::uint16_t base_port = 0) {
    CoreStartOptions o;
    o.data_dir = dir.path() / "data";
    o.version = "0.2.0";
    o.base_port = base_port;
    o.network = fake.env();
    o.environment = &env;
    o.machine = &machine;
    o.start_timekeeper = [this](Runtime&, std::shared_ptr<App>) {
      ++timekeeper_starts;
      return timekeeper;
    };
    return o;
  }

  TempDir dir;
  Runtime rt{2, 4};
  lan::testing::FakeEnv fake;
  MapEnvironment env{{{"VELLIX_FILE_KEYS", "1"}}};
  FixedMachine machine;
  std::shared_ptr<FakeTimekeeper> timekeeper = std::make_shared<FakeTimekeeper>();
  std::atomic<int> timekeeper_starts{0};
};

}  // namespace vellix::testing
