/*
 * Picks the address learners should join. scan_network reads the Wi-Fi device names and the
 * interface addresses from the environment, drops excluded interfaces and addresses that do not
 * qualify, and tags each remaining address with a kind from interface_kind. It then takes the
 * front of the kind-sorted list. A failing source is only logged at debug level, so it leaves
 * fewer candidates or no network name. When the chosen address is on Wi-Fi, the network's name
 * becomes the label, and the URL joins the chosen address with the port.
 */
#include "lan/scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace vellix::lan {
namespace {

// These words are matched as substrings of the lower-cased name, so any name that contains one is
// excluded: "bridge0", "utun3" and "tap0" all match.
constexpr std::array<std::string_view, 20> kExcludedWords = {
    "docker",    "veth",     "vethernet", "vmware", "virtualbox", "vbox",     "hyper-v",
    "tailscale", "zerotier", "hamachi",   "teredo", "isatap",     "loopback", "utun",
    "llw",       "awdl",     "bridge",    "tun",    "tap",        "ppp"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// An address learners could use: IPv4, not loopback, not unspecified, not
// link-local.
bool qualifies(const boost::asio::ip::address& a) {
  if (!a.is_v4() || a.is_loopback()) return false;
  auto b = a.to_v4().to_bytes();
  if (a.to_v4().is_unspecified()) return false;
  return !(b[0] == 169 && b[1] == 254);
}

std::string kind_label(NetKind kind) {
  switch (kind) {
    case NetKind::wifi:
      return "Wi-Fi";
    case NetKind::ethernet:
      return "Ethernet";
    case NetKind::other:
      break;
  }
  return "Unknown";
}

}  // namespace

bool is_excluded_interface(std::string_view name) {
  std::string lower = to_lower_unicode(name);
  return std::any_of(kExcludedWords.begin(), kExcludedWords.end(),
                     [&](std::string_view w) { return contains(lower, w); });
}

NetKind interface_kind(std::string_view name, const std::vector<std::string>& wifi_devices) {
  std::string lower = to_lower_unicode(name);
  // A name that the Wi-Fi source reports wins over the name rules below, compared lower-cased;
  // this is how a macOS "en0" that is a Wi-Fi device becomes Wi-Fi instead of Ethernet by its "en"
  // prefix.
  for (const auto& d : wifi_devices) {
    if (to_lower_unicode(d) == lower) return NetKind::wifi;
  }
  std::string_view l = lower;
  if (contains(l, "wi-fi") || contains(l, "wlan") || contains(l, "wireless")) return NetKind::wifi;
  if (l.starts_with("wl")) return NetKind::wifi;
  if (l.starts_with("eth") || l.starts_with("en")) return NetKind::ethernet;
  if (contains(l, "ethernet")) return NetKind::ethernet;
  return NetKind::other;
}

LanInfo scan_network(const NetworkEnv& env, std::uint16_t port) {
  std::vector<std::string> wifi;
  try {
    wifi = env.wifi_devices->wifi_devices();
  } catch (const std::exception& e) {
    log::debug("vellix_core", "wifi devices: {}", error_chain(e));
  }

  std::vector<InterfaceAddress> entries;
  try {
    entries = env.interfaces->list();
  } catch (const std::exception& e) {
    log::debug("vellix_core", "interface list: {}", error_chain(e));
  }

  LanInfo info;
  for (const auto& e : entries) {
    if (e.address.is_loopback() || is_excluded_interface(e.name) || !qualifies(e.address)) continue;
    info.networks.push_back(NetworkCandidate{e.name, e.address.to_string(), interface_kind(e.name, wifi)});
  }
  // The sort is stable, so within one kind the system's order stands; the front is the first
  // address of the kind that sorts lowest in NetKind.
  std::stable_sort(info.networks.begin(), info.networks.end(),
                   [](const NetworkCandidate& a, const NetworkCandidate& b) { return a.kind < b.kind; });
  auto has = [&](NetKind k) {
    return std::any_of(info.networks.begin(), info.networks.end(),
                       [k](const NetworkCandidate& c) { return c.kind == k; });
  };
  info.multipleNetworks = has(NetKind::wifi) && has(NetKind::ethernet);

  // With no candidate the loopback address is returned, and start_lan_presence refuses to announce
  // it.
  if (info.networks.empty()) {
    info.interface = "none";
    info.address = "127.0.0.1";
    info.kind = NetKind::other;
    info.label = "Unknown";
  } else {
    const auto& chosen = info.networks.front();
    info.interface = chosen.interface;
    info.address = chosen.address;
    info.kind = chosen.kind;
    info.label = kind_label(chosen.kind);
    if (chosen.kind == NetKind::wifi) {
      try {
        // Any name the source gives replaces the kind label, even an empty one; none leaves
        // "Wi-Fi".
        if (auto name = env.network_names->network_name(chosen.interface)) info.label = *name;
      } catch (const std::exception& e) {
        log::debug("vellix_core", "network name: {}", error_chain(e));
      }
    }
  }
  info.url = fmt::format("http://{}:{}", info.address, port);
  return info;
}

}  // namespace vellix::lan
