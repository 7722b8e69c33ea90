#pragma once
// Everything the core learns about or does to the network goes through
// these small interfaces, so tests and tools can put fakes in their place:
// the interface lister, the Wi-Fi device and network-name sources, the
// application firewall and the mDNS responder. Core start takes the whole
// bundle (NetworkEnv) and keeps it with the started core.

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "lan/firewall.hpp"
#include "lan/mdns.hpp"

namespace vellix::lan {

// One address of one network interface.
struct InterfaceAddress {
  std::string name;  // the interface's system name
  boost::asio::ip::address address;

  bool operator==(const InterfaceAddress&) const = default;
};

// Lists the addresses of the interfaces that are up, one entry per address,
// in the system's order. Throws when the list cannot be read.
class InterfaceLister {
 public:
  virtual ~InterfaceLister() = default;
  virtual std::vector<InterfaceAddress> list() = 0;
};

// Names the interfaces that are Wi-Fi devices. Never throws: a failure
// gives an empty list. May block on a child process.
class WifiDeviceSource {
 public:
  virtual ~WifiDeviceSource() = default;
  virtual std::vector<std::string> wifi_devices() = 0;
};

// The name of the Wi-Fi network that an interface is joined to. None when
// it cannot be read; an empty name is a name. Never throws; may block
// (child process, system bus) for a few seconds at most.
class NetworkNameSource {
 public:
  virtual ~NetworkNameSource() = default;
  virtual std::optional<std::string> network_name(const std::string& interface) = 0;
};

// The network side of the core, as one injectable bundle. Every member is
// set; each may be shared by several threads, and the real ones are
// thread-safe.
struct NetworkEnv {
  std::shared_ptr<InterfaceLister> interfaces;
  std::shared_ptr<WifiDeviceSource> wifi_devices;
  std::shared_ptr<NetworkNameSource> network_names;
  std::shared_ptr<Firewall> firewall;
  std::shared_ptr<MdnsResponder> mdns;
};

// This machine's: getifaddrs; on Linux the Wi-Fi devices from sysfs, the
// network name from NetworkManager or the wireless extensions, no
// application firewall and the Avahi daemon; on macOS `networksetup`,
// `ipconfig` and `socketfilterfw` through the process runner.
NetworkEnv real_network_env();

// ---- the real parts, also usable one by one -----------------------------

// getifaddrs: every address of every interface that is up.
class SystemInterfaceLister final : public InterfaceLister {
 public:
  std::vector<InterfaceAddress> list() override;
};

// Linux: the interfaces under `sysfs_net` (normally /sys/class/net) that
// have a `wireless` or `phy80211` entry, in name order.
class SysfsWifiDevices final : public WifiDeviceSource {
 public:
  explicit SysfsWifiDevices(std::string sysfs_net = "/sys/class/net") : root_(std::move(sysfs_net)) {}
  std::vector<std::string> wifi_devices() override;

 private:
  std::string root_;
};

// Linux: the SSID of the interface's active access point from
// NetworkManager over the system bus (each call bounded to about 2 s; no
// bus or no NetworkManager is normal), else from the wireless extensions
// (SIOCGIWESSID). An empty SSID counts as none on Linux: both sources give
// it when not associated.
class LinuxNetworkNames final : public NetworkNameSource {
 public:
  std::optional<std::string> network_name(const std::string& interface) override;
};

// macOS: the Wi-Fi devices listed by `networksetup -listallhardwareports`.
class MacWifiDevices final : public WifiDeviceSource {
 public:
  explicit MacWifiDevices(ProcessRunner& runner) : runner_(runner) {}
  std::vector<std::string> wifi_devices() override;

 private:
  ProcessRunner& runner_;
};

// macOS: the SSID from `ipconfig getsummary {interface}`.
class MacNetworkNames final : public NetworkNameSource {
 public:
  explicit MacNetworkNames(ProcessRunner& runner) : runner_(runner) {}
  std::optional<std::string> network_name(const std::string& interface) override;

 private:
  ProcessRunner& runner_;
};

// Parsers of the macOS tools' output (UTF-8 text), kept pure for tests.
// Every "Device: " line inside a "Hardware Port: Wi-Fi" block.
std::vector<std::string> parse_hardware_ports(std::string_view text);
// The value of the first "  SSID : " line, trimmed (possibly empty); none
// without such a line.
std::optional<std::string> parse_ssid_summary(std::string_view text);

}  // namespace vellix::lan
