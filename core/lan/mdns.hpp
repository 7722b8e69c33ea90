#pragma once
// Announcing the learner server on the local network by mDNS (DNS-SD): the
// responder seam. The core never answers mDNS itself; it asks the system's
// responder (on Linux the Avahi daemon) to publish a service and a host
// address, so tests can put a fake in its place.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
// Once published, an announcement stays for the life of its object, also
// when the responder goes away for a while (a daemon restarted by a package
// upgrade, or after a crash): it reports the loss, reconnects by itself and
// publishes the same service again when the responder is back.
//
// Thread-safety: build() and publish() are called from one thread at a
// time (the caller serialises them); both block, so call them from a
// blocking thread. Changes of names are reported from the responder's own
// thread.
class MdnsAnnouncement {
 public:
  // The names the announcement holds from now on; none while it is off the
  // network (the responder went away and has not taken it back yet).
  using NamesHandler = std::function<void(const std::optional<MdnsNames>&)>;

  virtual ~MdnsAnnouncement() = default;

  // Prepares the service records and the host's address record. A name
  // already held on this responder is replaced by its next alternative.
  // Throws when the records cannot be prepared.
  virtual void build(const MdnsService& service) = 0;

  // Publishes what build() prepared and waits at most `limit` until the
  // network has accepted it (collisions met on the way move to alternative
  // names). Gives the names claimed; throws on failure or time-out.
  // From then on (possibly just before it returns), `on_names` is called
  // from the responder's thread each time the names held change: a later
  // collision moves the announcement to other names; the responder goes
  // away (none); it is back and the announcement holds names again (those
  // first asked for, or their alternatives when taken meanwhile). It must
  // be quick and must not call back into this object.
  virtual MdnsNames publish(std::chrono::milliseconds limit, NamesHandler on_names) = 0;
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
