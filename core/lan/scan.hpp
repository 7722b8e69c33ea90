#pragma once
// Reading the network: which of this computer's IPv4 addresses learners
// should use, what that network is called, and the join URL.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lan/lan_info.hpp"
#include "lan/network_env.hpp"

namespace vellix::lan {

// Scans through `env` (its interface lister, Wi-Fi device source and
// network-name source) and builds the LanInfo for a learner server on
// `port`. Never fails: an unreadable interface list gives no candidates, a
// source that fails gives its fallback, and with no candidate the result is
// interface "none", address "127.0.0.1", label "Unknown".
//
// Blocking (the sources may run child processes or ask the system bus):
// call it from a blocking thread, never from an async worker. Takes no lock.
LanInfo scan_network(const NetworkEnv& env, std::uint16_t port);

// The kind of an interface by its name, given the Wi-Fi devices.
NetKind interface_kind(std::string_view name, const std::vector<std::string>& wifi_devices);

// Whether an interface of this name is never a candidate (virtual, tunnel,
// bridge and loopback interfaces).
bool is_excluded_interface(std::string_view name);

}  // namespace vellix::lan
