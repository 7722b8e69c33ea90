/*
 * Tests how scan_network picks the interface and address that learners should use. Each case feeds
 * a fake environment with interface addresses, Wi-Fi device names and network names, then checks
 * the chosen entry, label, kind, ordered candidate list and URL. Further tests cover the sysfs
 * Wi-Fi probe over a temporary directory tree, the macOS parsers on recorded tool output, and the
 * macOS sources and firewall registration. Those last tests use ScriptedRunner, which records each
 * command and time limit and fakes a normal exit, a failure to start or a timeout.
 */
#include "lan/scan.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "lan/firewall.hpp"
#include "lan_fakes.hpp"
#include "support/temp_dir.hpp"

namespace vellix::lan {
namespace {

using testing::FakeNetwork;
using testing::ip;

// One scan input and its expected result. In names, a missing key and an empty string are
// different inputs, as the unreadable and blank cases show.
struct ScanCase {
  const char* what;
  std::vector<InterfaceAddress> addresses;
  std::vector<std::string> wifi_devices;
  std::map<std::string, std::optional<std::string>> names;
  // expected
  std::string interface;
  std::string address;
  std::string label;
  NetKind kind;
  std::vector<NetworkCandidate> networks;
  // The expected multipleNetworks value. The cases show it counts distinct interfaces, not
  // addresses: two addresses on en0 give false.
  bool multiple;
};

TEST(ScanTest, PicksTheAddressLearnersShouldUse) {
  const NetKind W = NetKind::wifi, E = NetKind::ethernet, O = NetKind::other;
  const std::vector<ScanCase> cases = {
      {"Wi-Fi on en0 and a USB Ethernet adapter on en7 (listed first)",
       {{"lo0", ip("127.0.0.1")},
        {"lo0", ip("::1")},
        {"en7", ip("10.0.0.5")},
        {"en0", ip("fe80::1")},
        {"en0", ip("192.168.1.20")}},
       {"en0"},
       {{"en0", "School WiFi"}},
       "en0",
       "192.168.1.20",
       "School WiFi",
       W,
       {{"en0", "192.168.1.20", W}, {"en7", "10.0.0.5", E}},
       true},
      {"only a wired en5",
       {{"en5", ip("10.1.2.3")}},
       {},
       {},
       "en5",
       "10.1.2.3",
       "Ethernet",
       E,
       {{"en5", "10.1.2.3", E}},
       false},
      {"virtual, tunnel and bridge interfaces are never candidates",
       {{"bridge100", ip("192.168.2.1")},
        {"utun3", ip("10.8.0.2")},
        {"awdl0", ip("10.9.0.1")},
        {"llw0", ip("10.9.0.2")},
        {"vboxnet0", ip("192.168.56.1")},
        {"docker0", ip("172.17.0.1")},
        {"veth12ab", ip("172.17.0.5")},
        {"Tailscale0", ip("100.64.0.1")},
        {"ppp0", ip("10.64.0.1")}},
       {},
       {},
       "none",
       "127.0.0.1",
       "Unknown",
       O,
       {},
       false},
      {"a link-local address alone",
       {{"en0", ip("169.254.10.2")}, {"en1", ip("0.0.0.0")}},
       {"en0"},
       {},
       "none",
       "127.0.0.1",
       "Unknown",
       O,
       {},
       false},
      {"Wi-Fi whose name cannot be read",
       {{"en0", ip("192.168.1.20")}},
       {"en0"},
       {},
       "en0",
       "192.168.1.20",
       "Wi-Fi",
       W,
       {{"en0", "192.168.1.20", W}},
       false},
      {"a blank network name stays blank",
       {{"en0", ip("192.168.1.20")}},
       {"en0"},
       {{"en0", ""}},
       "en0",
       "192.168.1.20",
       "",
       W,
       {{"en0", "192.168.1.20", W}},
       false},
      {"two addresses on one interface: both candidates, the first chosen",
       {{"en0", ip("192.168.1.20")}, {"en0", ip("192.168.1.21")}},
       {"en0"},
       {{"en0", "Lab"}},
       "en0",
       "192.168.1.20",
       "Lab",
       W,
       {{"en0", "192.168.1.20", W}, {"en0", "192.168.1.21", W}},
       false},
      {"Wi-Fi devices match whatever their case",
       {{"en0", ip("192.168.1.20")}},
       {"EN0"},
       {{"en0", "Lab"}},
       "en0",
       "192.168.1.20",
       "Lab",
       W,
       {{"en0", "192.168.1.20", W}},
       false},
      {"Linux names: wl prefix and wlan are Wi-Fi, enp and eth are Ethernet, the rest Other",
       {{"usb0", ip("10.3.0.1")},
        {"enp3s0", ip("10.2.0.1")},
        {"eth1", ip("10.2.0.2")},
        {"wlp2s0", ip("10.1.0.1")},
        {"wlan0", ip("10.1.0.2")}},
       {},
       {},
       "wlp2s0",
       "10.1.0.1",
       "Wi-Fi",
       W,
       {{"wlp2s0", "10.1.0.1", W},
        {"wlan0", "10.1.0.2", W},
        {"enp3s0", "10.2.0.1", E},
        {"eth1", "10.2.0.2", E},
        {"usb0", "10.3.0.1", O}},
       true},
      {"only an Other interface",
       {{"usb0", ip("10.3.0.1")}},
       {},
       {},
       "usb0",
       "10.3.0.1",
       "Unknown",
       O,
       {{"usb0", "10.3.0.1", O}},
       false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake for each case, so asked_names records only this scan.
    testing::FakeEnv fake;
    fake.net->set(c.addresses, c.wifi_devices, c.names);
    LanInfo info = scan_network(fake.env(), 8081);
    EXPECT_EQ(info.interface, c.interface);
    EXPECT_EQ(info.address, c.address);
    // Without a readable name, the label falls back to Wi-Fi, Ethernet or Unknown by kind, while
    // an empty name read from the system stays empty.
    EXPECT_EQ(info.label, c.label);
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.networks, c.networks);
    EXPECT_EQ(info.multipleNetworks, c.multiple);
    // The URL is always built from the chosen address and the given port, fallback included.
    EXPECT_EQ(info.url, "http://" + c.address + ":8081");
    // The network name is asked for only for a chosen Wi-Fi interface.
    if (c.kind == W) {
      // Exactly one lookup is made, for the chosen interface, even when several Wi-Fi candidates
      // exist (the Linux case) and even when the lookup yields no name.
      EXPECT_EQ(fake.net->asked_names, std::vector<std::string>{c.interface});
    } else {
      EXPECT_TRUE(fake.net->asked_names.empty());
    }
  }
}

TEST(ScanTest, AnUnreadableInterfaceListGivesNoCandidates) {
  testing::FakeEnv fake;
  fake.net->set({{"en0", ip("192.168.1.20")}}, {"en0"});
  // A failing interface list gives the same loopback fallback as a list with no candidates.
  fake.net->list_fails = true;
  LanInfo info = scan_network(fake.env(), 8080);
  EXPECT_EQ(info.interface, "none");
  EXPECT_EQ(info.address, "127.0.0.1");
  EXPECT_EQ(info.label, "Unknown");
  EXPECT_EQ(info.url, "http://127.0.0.1:8080");
}

// An entry under the root counts as Wi-Fi when it has a wireless subdirectory or a phy80211 entry.
// eth0, with only another subdirectory, and a bare lo do not count.
TEST(ScanTest, SysfsNamesTheWirelessInterfaces) {
  vellix::testing::TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "wlan0" / "wireless");
  fs::create_directories(dir.path() / "wlp1s0");
  std::ofstream(dir.path() / "wlp1s0" / "phy80211") << "";
  fs::create_directories(dir.path() / "eth0" / "statistics");
  fs::create_directories(dir.path() / "lo");
  EXPECT_EQ(SysfsWifiDevices(dir.path().string()).wifi_devices(),
            (std::vector<std::string>{"wlan0", "wlp1s0"}));
  // A missing root yields an empty list.
  EXPECT_TRUE(SysfsWifiDevices((dir.path() / "missing").string()).wifi_devices().empty());
}

// ---- macOS tools, on recorded output and a scripted runner ------------------

class ScriptedRunner final : public ProcessRunner {
 public:
  enum class Outcome { exit, cannot_start, time_out };
  // Records argv and the time limit before acting, so calls and timeouts are filled in even when
  // the run throws.
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override {
    calls.push_back(argv);
    timeouts.push_back(options.timeout);
    // Models a command that cannot be started by throwing an Error.
    if (outcome == Outcome::cannot_start) throw Error::format("run {}: No such file or directory", argv[0]);
    ProcessResult r;
    r.output = output;
    // A timeout sets timed_out with signal 9 and leaves exit_code at its default. output is
    // returned in both outcomes that do not throw.
    if (outcome == Outcome::time_out) {
      r.timed_out = true;
      r.signal = 9;
    } else {
      r.exit_code = exit_code;
    }
    return r;
  }
  Outcome outcome = Outcome::exit;
  int exit_code = 0;
  std::string output;
  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::milliseconds> timeouts;
};

// Only ports named exactly Wi-Fi count. The CRLF line and the padded Device field test trimming,
// and the VLAN tail has no Device line.
constexpr char kHardwarePorts[] =
    "\n"
    "Hardware Port: Ethernet Adapter (en4)\n"
    "Device: en4\n"
    "Ethernet Address: 4a:00:00:00:00:01\n"
    "\n"
    "Hardware Port: Wi-Fi\n"
    "Device: en0\n"
    "Ethernet Address: 3c:22:fb:00:00:02\n"
    "\n"
    "Hardware Port: Thunderbolt Bridge\n"
    "Device: bridge0\n"
    "Ethernet Address: 36:00:00:00:00:03\n"
    "\n"
    "Hardware Port: Wi-Fi\r\n"
    "Device:  en9 \r\n"
    "\n"
    "VLAN Configurations\n"
    "===================\n";

// The SSID itself contains " : " and ends with a space, and a BSSID line comes first. The parser
// must therefore match the SSID key exactly, split at the first separator and trim the value.
constexpr char kSummary[] =
    "<dictionary> {\n"
    "  BSSID : 00:00:00:00:00:00\n"
    "  IPv4 : <array> {\n"
    "    0 : <dictionary> {\n"
    "      Addresses : <array> {\n"
    "        0 : 192.168.1.20\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "  InterfaceType : WiFi\n"
    "  SSID : School WiFi : 2nd floor \n"
    "  Security : WPA2_PSK\n"
    "}\n";

TEST(MacToolsTest, ParseRecordedOutput) {
  EXPECT_EQ(parse_hardware_ports(kHardwarePorts), (std::vector<std::string>{"en0", "en9"}));
  // A Device under a port that is not Wi-Fi gives nothing.
  EXPECT_TRUE(parse_hardware_ports("Hardware Port: Ethernet\nDevice: en1\n").empty());
  EXPECT_TRUE(parse_hardware_ports("").empty());

  EXPECT_EQ(parse_ssid_summary(kSummary), "School WiFi : 2nd floor");
  // An SSID key with no value gives an empty name, and no SSID key at all gives nullopt.
  EXPECT_EQ(parse_ssid_summary("<dictionary> {\n  SSID : \n}\n"), "");
  EXPECT_EQ(parse_ssid_summary("<dictionary> {\n  BSSID : 00:11\n  InterfaceType : WiFi\n}\n"), std::nullopt);
}

TEST(MacToolsTest, SourcesRunTheToolsWithATimeLimitAndFallBack) {
  ScriptedRunner runner;
  runner.output = kHardwarePorts;
  // One runner serves both sources, so calls holds both commands in order.
  EXPECT_EQ(MacWifiDevices(runner).wifi_devices(), (std::vector<std::string>{"en0", "en9"}));
  runner.output = kSummary;
  runner.exit_code = 1;  // the exit status is not looked at
  EXPECT_EQ(MacNetworkNames(runner).network_name("en0"), "School WiFi : 2nd floor");
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"networksetup", "-listallhardwareports"}));
  EXPECT_EQ(runner.calls[1], (std::vector<std::string>{"ipconfig", "getsummary", "en0"}));
  // Every command runs under a limit of at most 10 seconds.
  for (auto t : runner.timeouts) EXPECT_LE(t, std::chrono::seconds(10));

  // Neither failure escapes the sources: a tool that cannot start or times out gives no devices
  // and no name.
  for (auto outcome : {ScriptedRunner::Outcome::cannot_start, ScriptedRunner::Outcome::time_out}) {
    runner.outcome = outcome;
    EXPECT_TRUE(MacWifiDevices(runner).wifi_devices().empty());
    EXPECT_EQ(MacNetworkNames(runner).network_name("en0"), std::nullopt);
  }
}

TEST(FirewallTest, MacRegistrationByExitStatus) {
  // The path contains a space and must reach the tool as a single argument.
  const std::string exe = "/Applications/Vellix Desktop.app/Contents/MacOS/vellix";
  const FirewallStatus registered{"Registered with the macOS application firewall.", std::nullopt, true};
  const FirewallStatus refused{"macOS firewall: allow incoming connections for this app if prompted.",
                               std::nullopt, false};
  struct Case {
    const char* what;
    ScriptedRunner::Outcome outcome;
    int exit_code;
    FirewallStatus expected;
  } cases[] = {
      {"exit 0", ScriptedRunner::Outcome::exit, 0, registered},
      {"exit 1", ScriptedRunner::Outcome::exit, 1, refused},
      {"cannot start", ScriptedRunner::Outcome::cannot_start, 0, refused},
      {"hangs until the time limit", ScriptedRunner::Outcome::time_out, 0, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedRunner runner;
    runner.outcome = c.outcome;
    runner.exit_code = c.exit_code;
    MacApplicationFirewall fw(runner, exe);
    // Only exit status 0 counts as registered. A nonzero exit, a failure to start and a timeout
    // all give the same refused status, with ok false.
    EXPECT_EQ(allow_in_firewall(fw), c.expected);
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0],
              (std::vector<std::string>{"/usr/libexec/ApplicationFirewall/socketfilterfw", "--add", exe}));
    // The registration command also runs under a limit of at most 10 seconds.
    EXPECT_LE(runner.timeouts[0], std::chrono::seconds(10));
  }
}

TEST(FirewallTest, LinuxHasNoApplicationFirewall) {
  NoApplicationFirewall fw;
  // Without an application firewall, the status still reports ok true.
  EXPECT_EQ(allow_in_firewall(fw),
            (FirewallStatus{"No application firewall to register with on Linux.", std::nullopt, true}));
  // The running test binary must find its own path, and that path must contain test_lan.
  auto exe = current_executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_NE(exe->find("test_lan"), std::string::npos) << *exe;
}

}  // namespace
}  // namespace vellix::lan
