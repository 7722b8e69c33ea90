#pragma once
// Fakes of the network environment and an App on a real store, for the LAN
// tests.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "lan/network_env.hpp"
#include "lan/presence.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace vellix::lan::testing {

inline boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

// Interfaces, Wi-Fi devices and network names as the test sets them.
class FakeNetwork final : public InterfaceLister, public WifiDeviceSource, public NetworkNameSource {
 public:
  std::vector<InterfaceAddress> list() override {
    std::lock_guard g(mu);
    if (list_fails) throw Error("getifaddrs: no");
    return addresses;
  }
  std::vector<std::string> wifi_devices() override {
    std::lock_guard g(mu);
    return wifi;
  }
  std::optional<std::string> network_name(const std::string& interface) override {
    std::lock_guard g(mu);
    asked_names.push_back(interface);
    auto it = names.find(interface);
    return it == names.end() ? std::nullopt : it->second;
  }

  void set(std::vector<InterfaceAddress> a, std::vector<std::string> w = {},
           std::map<std::string, std::optional<std::string>> n = {}) {
    std::lock_guard g(mu);
    addresses = std::move(a);
    wifi = std::move(w);
    names = std::move(n);
  }

  std::mutex mu;
  std::vector<InterfaceAddress> addresses;
  bool list_fails = false;
  std::vector<std::string> wifi;
  std::map<std::string, std::optional<std::string>> names;
  std::vector<std::string> asked_names;
};

class FakeFirewall final : public Firewall {
 public:
  FirewallStatus allow_incoming() override {
    std::lock_guard g(mu);
    ++calls;
    return status;
  }
  std::mutex mu;
  FirewallStatus status{"Registered.", std::nullopt, true};
  int calls = 0;
};

// A responder that records what it is asked and fails where told.
class FakeResponder final : public MdnsResponder {
 public:
  enum class FailAt { nothing, start, build, publish };

  struct Record {
    std::mutex mu;
    int starts = 0;
    int builds = 0;
    int publishes = 0;
    int live = 0;  // announcements not yet dropped
    std::vector<MdnsService> built;
    // What publish was given: a test calls it as the responder's thread
    // would, to report names moved, lost (none) or held again.
    MdnsAnnouncement::NamesHandler on_names;
  };

  class Announcement final : public MdnsAnnouncement {
   public:
    Announcement(std::shared_ptr<Record> r, FailAt fail, std::optional<MdnsNames> claim,
                 std::vector<std::optional<MdnsNames>> early)
        : r_(std::move(r)), fail_(fail), claim_(std::move(claim)), early_(std::move(early)) {
      std::lock_guard g(r_->mu);
      ++r_->live;
    }
    ~Announcement() override {
      std::lock_guard g(r_->mu);
      --r_->live;
    }
    void build(const MdnsService& s) override {
      std::lock_guard g(r_->mu);
      ++r_->builds;
      r_->built.push_back(s);
      service_ = s;
      if (fail_ == FailAt::build) throw Error("add service: bad");
    }
    MdnsNames publish(std::chrono::milliseconds, NamesHandler on_names) override {
      {
        std::lock_guard g(r_->mu);
        ++r_->publishes;
        if (fail_ == FailAt::publish) throw Error("not established in time");
        r_->on_names = on_names;
      }
      for (const auto& names : early_) on_names(names);
      return claim_.value_or(MdnsNames{service_.instance, service_.host + ".local"});
    }

   private:
    std::shared_ptr<Record> r_;
    FailAt fail_;
    std::optional<MdnsNames> claim_;
    std::vector<std::optional<MdnsNames>> early_;
    MdnsService service_;
  };

  std::unique_ptr<MdnsAnnouncement> start() override {
    FailAt f;
    std::optional<MdnsNames> c;
    std::vector<std::optional<MdnsNames>> e;
    {
      std::lock_guard g(record->mu);
      ++record->starts;
      f = fail;
      c = claim;
      e = reports_in_publish;
    }
    if (f == FailAt::start) throw Error("avahi client: Daemon not running");
    return std::make_unique<Announcement>(record, f, c, std::move(e));
  }

  // The handler publish was given (empty before a publish).
  MdnsAnnouncement::NamesHandler names_handler() const {
    std::lock_guard g(record->mu);
    return record->on_names;
  }

  std::shared_ptr<Record> record = std::make_shared<Record>();
  FailAt fail = FailAt::nothing;
  std::optional<MdnsNames> claim;  // what publish claims; default: the names asked for
  // Reports made through the handler before publish returns, as a
  // responder's thread may make them while the caller is still on its way.
  std::vector<std::optional<MdnsNames>> reports_in_publish;
};

struct FakeEnv {
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeFirewall> firewall = std::make_shared<FakeFirewall>();
  std::shared_ptr<FakeResponder> mdns = std::make_shared<FakeResponder>();

  NetworkEnv env() const { return NetworkEnv{net, net, net, firewall, mdns}; }
};

// An App on a real store in a temporary directory.
inline std::shared_ptr<App> make_test_app(const vellix::testing::TempDir& dir, Runtime& rt,
                                          std::uint16_t port) {
  return vellix::testing::make_test_app(dir, rt, {.port = port});
}

inline StartedCore make_started_core(std::shared_ptr<App> app, NetworkEnv env) {
  StartedCore core;
  core.addr = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), app->port);
  core.app = std::move(app);
  core.presence = std::make_shared<LanPresence>(std::move(env));
  return core;
}

}  // namespace vellix::lan::testing
