#pragma once
// Announcing the learner server on the local network by mDNS (DNS-SD): the
// responder seam. The core never answers mDNS itself; it asks the system's
// responder (on Linux the Avahi daemon) to publish a service and a host
// address, so tests can put a fake in its place.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vellix::lan {

// What to announce.
struct MdnsService {
  std::string instance;  // "Vellix centre"
  std::string type;      // "_vellix._tcp"
  std::string host;      // host label; announced as "{host}.local"
  std::string address;   // one IPv4 address, dotted decimal; never loopback
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" entries, in wire order
};

// The names an announcement holds on the network. They differ from the
// requested ones when another device (or another program here) had them
// first and the responder moved on to its next alternative ("vellix-2").
struct MdnsNames {
  std::string instance;  // "Vellix centre", "Vellix centre #2", ...
  std::string host;      // "vellix.local", "vellix-2.local", ...

  bool operator==(const MdnsNames&) const = default;
};

// One announcement on a running responder. Dropping it withdraws the
// records and lets go of the responder.
//
// Thread-safety: build() and publish() are called from one thread at a
// time (the caller serialises them); both block, so call them from a
// blocking thread. Renames are reported from the responder's own thread.
class MdnsAnnouncement {
 public:
  using RenameHandler = std::function<void(const MdnsNames&)>;

  virtual ~MdnsAnnouncement() = default;

  // Prepares the service records and the host's address record. A name
  // already held on this responder is replaced by its next alternative.
  // Throws when the records cannot be prepared.
  virtual void build(const MdnsService& service) = 0;

  // Publishes what build() prepared and waits at most `limit` until the
  // network has accepted it (collisions met on the way move to alternative
  // names). Gives the names claimed; throws on failure or time-out.
  // `on_renamed` is called, from the responder's thread, each time a later
  // collision moves the announcement to other names; it must be quick and
  // must not call back into this object.
  virtual MdnsNames publish(std::chrono::milliseconds limit, RenameHandler on_renamed) = 0;
};

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  // Contacts the responder and gives a fresh announcement; throws when no
  // responder answers. Blocking.
  virtual std::unique_ptr<MdnsAnnouncement> start() = 0;
};

// The system's responder: the Avahi daemon through its client library
// (Linux). Elsewhere a responder whose start() always fails.
std::shared_ptr<MdnsResponder> system_mdns_responder();

}  // namespace vellix::lan
