#pragma once
// A centre's LAN presence: the started core's network side. It holds the
// network environment the core reads the network and announces through,
// and the mDNS announcement slot: empty until the first announcement
// succeeds, then holding the running announcement for the life of the
// process (nothing withdraws it).
//
// The announcement in the slot keeps itself on the network: when the
// responder goes away (the Avahi daemon restarted), the names it holds and
// App's mDNS host name are cleared, and set again once the responder is
// back and the announcement holds its names again. So a slot that holds an
// announcement does not mean it is on the network now; announced() says.
//
// start_lan_presence scans the network, registers with the firewall and,
// the first time it succeeds, announces the learner server by mDNS. Its
// failures are logged, never returned.

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lan/mdns.hpp"
#include "lan/network_env.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
struct StartedCore;
}

namespace vellix::lan {

// What the centre announces.
inline constexpr char kMdnsInstance[] = "Vellix centre";
inline constexpr char kMdnsServiceType[] = "_vellix._tcp";
inline constexpr char kMdnsHostLabel[] = "vellix";

// How long registration may take before it counts as failed.
inline constexpr std::chrono::seconds kMdnsRegisterLimit{10};

class LanPresence {
 public:
  explicit LanPresence(NetworkEnv env) : env_(std::move(env)) {}
  LanPresence(const LanPresence&) = delete;
  LanPresence& operator=(const LanPresence&) = delete;

  const NetworkEnv& env() const { return env_; }

  // The names the announcement holds now; none while the slot is empty or
  // the announcement is off the network. Thread-safe.
  std::optional<MdnsNames> announced() const;
  // "{instance}._vellix._tcp.local." of the running announcement.
  std::optional<std::string> full_name() const;

 private:
  friend void start_lan_presence(const StartedCore& core);

  const NetworkEnv env_;

  // Guards the names; taken by the responder's thread when the names held
  // change, so it is never held while calling into the announcement.
  // Declared before the slot so that it outlives the announcement.
  mutable std::mutex names_mu_;
  std::optional<MdnsNames> names_;
  bool names_reported_ = false;  // the announcement has reported names since publishing

  // The slot. Held through a whole announcement attempt.
  mutable std::mutex slot_mu_;
  std::unique_ptr<MdnsAnnouncement> announcement_;
};

// In this order: scans the network with App's bound port; registers with
// the firewall (a refusal is logged as a warning) and stores the outcome in
// App; when the slot is empty, announces the learner server by mDNS (a
// failure is logged as a warning naming the step, and the slot stays empty
// so the next call tries again); stores the scan in App. A scan that found
// no usable address (loopback) is never announced. An announcement in the
// slot is not made again, also while it is off the network: it comes back
// by itself when the responder does.
//
// Precondition: core.app and core.presence are set. Blocking (child
// processes, the responder, up to about ten seconds of registration):
// call it from a blocking thread, never from an async worker. Calls are
// serialised by the slot's mutex.
void start_lan_presence(const StartedCore& core);

// start_lan_presence on the blocking pool, for callers on async workers.
awaitable<void> start_lan_presence_on(boost::asio::thread_pool::executor_type blocking, StartedCore core);

}  // namespace vellix::lan
