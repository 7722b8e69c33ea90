/*
 * Supplies the real implementations behind NetworkEnv. Addresses come from getifaddrs. Wi-Fi
 * devices come from sysfs on Linux or from networksetup output on macOS. The macOS Wi-Fi name
 * comes from ipconfig output. The macOS pieces run their tools through tool_output, which turns a
 * timeout or a thrown error into none, so callers just see no devices or no name. The text parsers
 * are free functions that take the tool output directly. real_network_env picks the set for the
 * platform and adds the firewall and the mDNS responder.
 */
#include "lan/network_env.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace vellix::lan {
namespace {

constexpr std::chrono::seconds kToolTimeout{10};

// Splits at "\n", dropping a "\r" before it, like a line reader does.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b": a trailing newline adds no empty last line, but "a\n\nb" keeps
  // the empty middle one.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Runs a tool for its output; none when it could not start or ran past its
// time limit.
std::optional<std::string> tool_output(ProcessRunner& runner, const std::vector<std::string>& argv) {
  try {
    ProcessOptions opts;
    opts.timeout = kToolTimeout;
    opts.max_output = 256 * 1024;
    auto r = runner.run(argv, opts);
    if (r.timed_out) {
      log::debug("vellix_core", "{} timed out", argv.front());
      return std::nullopt;
    }
    // Only a timeout or a thrown error gives none here; the output is returned as the runner gives
    // it.
    return r.text();
  } catch (const std::exception& e) {
    log::debug("vellix_core", "{}", error_chain(e));
    return std::nullopt;
  }
}

}  // namespace

std::vector<InterfaceAddress> SystemInterfaceLister::list() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) throw Error::format("getifaddrs: {}", std::strerror(errno));
  // Frees the list on every exit, including when a push_back below throws.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(head, ::freeifaddrs);

  std::vector<InterfaceAddress> out;
  for (const ifaddrs* i = head; i != nullptr; i = i->ifa_next) {
    // Skips entries that have no address or name and interfaces that are down; address families
    // other than IPv4 and IPv6 are ignored.
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, i->ifa_addr, sizeof sin);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin.sin_addr, b.size());
      out.push_back({i->ifa_name, boost::asio::ip::address_v4(b)});
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, i->ifa_addr, sizeof sin6);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6.sin6_addr, b.size());
      // Keeps the scope id, which tells link-local addresses on different interfaces apart.
      out.push_back({i->ifa_name, boost::asio::ip::address_v6(b, sin6.sin6_scope_id)});
    }
  }
  return out;
}

std::vector<std::string> SysfsWifiDevices::wifi_devices() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  // An unreadable root gives an empty list rather than an error.
  if (ec) return out;
  for (const auto& entry : it) {
    std::error_code e1, e2;
    // A device counts as Wi-Fi when either entry exists; an error from exists counts as absent.
    if (fs::exists(entry.path() / "wireless", e1) || fs::exists(entry.path() / "phy80211", e2)) {
      out.push_back(entry.path().filename().string());
    }
  }
  // Sorted so the result does not depend on directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> parse_hardware_ports(std::string_view text) {
  std::vector<std::string> devices;
  bool in_wifi = false;
  // A "Hardware Port: Wi-Fi" line arms the search, and the next line containing "Device: " is
  // recorded and disarms it, so "Device: en0" under it gives "en0".
  for (std::string_view line : split_lines(text)) {
    if (line.find("Hardware Port: Wi-Fi") != std::string_view::npos) {
      in_wifi = true;
    } else if (in_wifi && line.find("Device: ") != std::string_view::npos) {
      // Cannot be npos, because the matched "Device: " itself contains ": ".
      auto colon = line.find(": ");
      devices.emplace_back(trim_unicode(line.substr(colon + 2)));
      in_wifi = false;
    }
  }
  return devices;
}

std::optional<std::string> parse_ssid_summary(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    // The two leading spaces keep a "  BSSID : " line from matching; "  SSID : Lab" gives "Lab",
    // and only the first match counts.
    if (line.find("  SSID : ") == std::string_view::npos) continue;
    auto sep = line.find(" : ");
    return std::string(trim_unicode(line.substr(sep + 3)));
  }
  return std::nullopt;
}

std::vector<std::string> MacWifiDevices::wifi_devices() {
  auto out = tool_output(runner_, {"networksetup", "-listallhardwareports"});
  // A tool that fails or times out means no Wi-Fi devices.
  if (!out) return {};
  return parse_hardware_ports(*out);
}

std::optional<std::string> MacNetworkNames::network_name(const std::string& interface) {
  auto out = tool_output(runner_, {"ipconfig", "getsummary", interface});
  if (!out) return std::nullopt;
  return parse_ssid_summary(*out);
}

// Each call builds fresh objects; on macOS all three tools share the system process runner, and
// the firewall registers "vellix" when the executable path cannot be had.
NetworkEnv real_network_env() {
  NetworkEnv env;
  env.interfaces = std::make_shared<SystemInterfaceLister>();
#if defined(__APPLE__)
  env.wifi_devices = std::make_shared<MacWifiDevices>(system_process_runner());
  env.network_names = std::make_shared<MacNetworkNames>(system_process_runner());
  env.firewall = std::make_shared<MacApplicationFirewall>(system_process_runner(),
                                                          current_executable_path().value_or("vellix"));
#else
  env.wifi_devices = std::make_shared<SysfsWifiDevices>();
  env.network_names = std::make_shared<LinuxNetworkNames>();
  env.firewall = std::make_shared<NoApplicationFirewall>();
#endif
  env.mdns = system_mdns_responder();
  return env;
}

}  // namespace vellix::lan
