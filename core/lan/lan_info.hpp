#pragma once
// The result of a network scan: the IPv4 address learners should use, the
// network it is on and the join URL. The core stores it whole in App and
// replaces it whole after every scan; nothing edits a stored one.

#include <string>
#include <vector>

namespace vellix::lan {

// Kind of network an address is on. The order is the order of preference:
// Wi-Fi before Ethernet before anything else.
enum class NetKind { wifi = 0, ethernet = 1, other = 2 };

// One qualifying address of this computer.
struct NetworkCandidate {
  std::string interface;  // system name of the interface ("en0", "wlan0")
  std::string address;    // IPv4, dotted decimal
  NetKind kind = NetKind::other;

  bool operator==(const NetworkCandidate&) const = default;
};

struct LanInfo {
  // Wi-Fi: the network name when it could be read (possibly empty), else
  // "Wi-Fi"; "Ethernet" for a wired address; "Unknown" otherwise.
  std::string label;
  std::string interface;  // "none" when no address qualified
  std::string address;    // "127.0.0.1" when no address qualified
  std::string url;        // "http://{address}:{port}"
  NetKind kind = NetKind::other;
  // Every qualifying address, Wi-Fi first, then Ethernet, then the rest,
  // each group in the system's order. The chosen one is the first.
  std::vector<NetworkCandidate> networks;
  // At least one Wi-Fi and at least one Ethernet candidate.
  bool multipleNetworks = false;

  bool operator==(const LanInfo&) const = default;
};

}  // namespace vellix::lan
