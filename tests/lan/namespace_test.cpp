// The real network parts: interface scan, the system bus, the Avahi daemon
// and its tools. Everything runs inside a private network, mount and PID
// namespace that this test makes by running itself again under `unshare`:
// the namespace has only a loopback interface and a veth pair of its own,
// tmpfs over /run (so over /run/dbus and /run/avahi-daemon), its own system
// bus and its own Avahi daemon restricted to one end of the pair. Nothing
// reaches the machine's interfaces, bus or daemons, and every process the
// test starts dies with the namespace.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "lan/network_env.hpp"
#include "lan/presence.hpp"
#include "lan/scan.hpp"
#include "lan_fakes.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vellix::lan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kRoleVar[] = "VELLIX_LAN_NAMESPACE_CHILD";
constexpr char kParentNetVar[] = "VELLIX_LAN_PARENT_NET";

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return false;
}

std::string net_namespace() { return fs::read_symlink("/proc/self/ns/net").string(); }

ProcessResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 10s) {
  ProcessOptions opts;
  opts.timeout = limit;
  opts.capture_stderr = true;
  return system_process_runner().run(argv, opts);
}

// Runs a setup command and fails the test when it does not succeed.
void must(const std::vector<std::string>& argv) {
  auto r = run_tool(argv);
  ASSERT_EQ(r.exit_code, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.text();
}

// A long-running program of the test (bus, daemon, publisher), its output
// in a log file. Stopped with SIGTERM, then SIGKILL, when it goes.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, std::string log) : log_(std::move(log)) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    pid_ = -1;
  }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Polls `tool` until it succeeds with output containing `needle`.
bool tool_eventually_shows(const std::vector<std::string>& tool, const std::string& needle,
                           std::chrono::seconds limit = 20s, std::string* last = nullptr) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string out;
  while (std::chrono::steady_clock::now() < end) {
    auto r = run_tool(tool);
    out = r.text();
    if (r.exit_code == 0 && out.find(needle) != std::string::npos) break;
    out += " (exit " + std::to_string(r.exit_code.value_or(-1)) + ")";
    std::this_thread::sleep_for(200ms);
  }
  if (last) *last = out;
  return out.find(needle) != std::string::npos;
}

// Asks over the wire, as another device on the link would: a one-shot
// ("legacy unicast") mDNS query for the TXT record of `name`, sent from
// 10.77.0.2 (call it on a thread in that device's network). Gives the raw
// reply, or empty.
std::string query_txt_on_the_wire(const std::string& name) {
  std::string q("\x12\x34\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  std::string_view rest = name;
  while (!rest.empty()) {
    auto dot = rest.find('.');
    auto label = rest.substr(0, dot);
    q += static_cast<char>(label.size());
    q += label;
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  q += std::string("\x00\x00\x10\x00\x01", 5);  // end of name, TXT, IN

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, "10.77.0.2", &local.sin_addr);
  in_addr via{};
  ::inet_pton(AF_INET, "10.77.0.2", &via);
  unsigned char loop = 0;
  std::string reply;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) == 0 &&
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0) {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    for (int attempt = 0; attempt < 5 && reply.empty(); ++attempt) {
      ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) > 0) {
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) reply.assign(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return reply;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

constexpr char kBusConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// One daemon per device, on that device's end of the pair only.
constexpr char kAvahiConfig[] = R"([server]
host-name={host}
use-ipv4=yes
use-ipv6=no
allow-interfaces={interface}
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
[rlimits]
)";

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// ---- inside the namespace ----------------------------------------------------

// Another device on the link: a namespace of its own inside ours, holding
// the far end of the pair, with its own bus and Avahi daemon. Its programs
// run through nsenter; a thread can join its network to send from there.
class OtherDevice {
 public:
  explicit OtherDevice(const vellix::testing::TempDir& dir)
      : dir_(dir), holder_({"unshare", "--net", "--mount", "--", "sleep", "600"}, dir.file("device.log")) {}

  // Waits until the holder sits in its namespace, then moves `interface`
  // there and brings up its bus and Avahi daemon.
  void start(const std::string& interface, const std::string& address) {
    ASSERT_TRUE(holder_.started());
    const std::string ours = net_namespace();
    const fs::path ns = fs::path("/proc") / std::to_string(holder_.pid()) / "ns" / "net";
    ASSERT_TRUE(vellix::testing::eventually(
        [&] {
          std::error_code ec;
          auto link = fs::read_symlink(ns, ec);
          return !ec && link.string() != ours;
        },
        10s));
    must({"ip", "link", "set", interface, "netns", std::to_string(holder_.pid())});
    must(in({"mount", "-t", "tmpfs", "tmpfs", "/run"}));
    must(in({"mkdir", "/run/dbus", "/run/avahi-daemon"}));
    must(in({"ip", "link", "set", "lo", "up"}));
    must(in({"ip", "addr", "add", address + "/24", "dev", interface}));
    must(in({"ip", "link", "set", interface, "up"}));
    if (::testing::Test::HasFatalFailure()) return;

    bus_ = std::make_unique<Daemon>(
        in({"dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork", "--nopidfile"}),
        dir_.file("device-bus.log"));
    write_file(dir_.path() / "device-avahi.conf",
               fmt::format(kAvahiConfig, fmt::arg("host", "otherdevice"), fmt::arg("interface", interface)));
    // The daemon needs the bus; avahi-daemon waits for nothing, so retry.
    ASSERT_TRUE(vellix::testing::eventually(
        [&] {
          return run_tool(in({"test", "-S", "/run/dbus/system_bus_socket"})).exit_code == 0;
        },
        10s));
    avahi_ =
        std::make_unique<Daemon>(in({"avahi-daemon", "-f", dir_.file("device-avahi.conf"), "--no-drop-root",
                                     "--no-chroot", "--no-rlimits", "--no-proc-title"}),
                                 dir_.file("device-avahi.log"));
    std::string last;
    ASSERT_TRUE(
        tool_eventually_shows(in({"avahi-resolve", "-4", "-n", "otherdevice.local"}), address, 20s, &last))
        << last << "\n"
        << avahi_->log();
  }

  // argv run inside this device's namespaces.
  std::vector<std::string> in(std::vector<std::string> argv) const {
    std::vector<std::string> cmd = {"nsenter", "-t", std::to_string(holder_.pid()), "-n", "-m", "--"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
  }

  // Runs `f` on a thread that has joined this device's network.
  template <class F>
  void on_its_network(F f) const {
    std::thread t([&] {
      int fd = ::open((fs::path("/proc") / std::to_string(holder_.pid()) / "ns" / "net").c_str(), O_RDONLY);
      if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) f();
      if (fd >= 0) ::close(fd);
    });
    t.join();
  }

  void stop() {
    avahi_.reset();
    bus_.reset();
    holder_.stop();
  }
  ~OtherDevice() { stop(); }

 private:
  const vellix::testing::TempDir& dir_;
  Daemon holder_;
  std::unique_ptr<Daemon> bus_;
  std::unique_ptr<Daemon> avahi_;
};

std::string all_lines(const log::Capture& capture) {
  return fmt::format("{}", fmt::join(capture.lines(), "\n"));
}

void real_parts_inside_the_namespace() {
  // Safety first: a namespace of our own, with nothing but loopback in it.
  const char* parent_net = std::getenv(kParentNetVar);
  ASSERT_NE(parent_net, nullptr);
  ASSERT_NE(net_namespace(), parent_net) << "not in a network namespace of our own";
  struct if_nameindex* names = ::if_nameindex();
  ASSERT_NE(names, nullptr);
  std::vector<std::string> interfaces;
  for (struct if_nameindex* i = names; i->if_index != 0; ++i) interfaces.emplace_back(i->if_name);
  ::if_freenameindex(names);
  ASSERT_EQ(interfaces, std::vector<std::string>{"lo"}) << "the namespace already has interfaces";

  // /run (with /run/dbus and /run/avahi-daemon) and /sys of our own.
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  for (const char* dir : {"/run/dbus", "/run/avahi-daemon"}) {
    ASSERT_EQ(::mkdir(dir, 0755), 0) << dir;
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0) << dir << ": " << std::strerror(errno);
  }
  ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);

  must({"ip", "link", "set", "lo", "up"});
  must({"ip", "link", "add", "wlan7", "type", "veth", "peer", "name", "eth7"});
  must({"ip", "addr", "add", "10.77.0.1/24", "dev", "wlan7"});
  must({"ip", "addr", "add", "10.77.0.2/24", "dev", "eth7"});
  must({"ip", "link", "set", "wlan7", "up"});
  must({"ip", "link", "set", "eth7", "up"});
  if (::testing::Test::HasFatalFailure()) return;

  vellix::testing::TempDir dir;
  log::init("info");
  log::Capture capture;
  Runtime rt{1, 2};

  // The real scan: the Wi-Fi-named address first, no bus, no wireless
  // extensions on a veth, so the label is "Wi-Fi".
  NetworkEnv env = real_network_env();
  auto t0 = std::chrono::steady_clock::now();
  LanInfo info = scan_network(env, 8080);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(info.interface, "wlan7");
  EXPECT_EQ(info.address, "10.77.0.1");
  EXPECT_EQ(info.label, "Wi-Fi");
  EXPECT_TRUE(info.multipleNetworks);
  EXPECT_EQ(info.networks, (std::vector<NetworkCandidate>{{"wlan7", "10.77.0.1", NetKind::wifi},
                                                          {"eth7", "10.77.0.2", NetKind::ethernet}}));

  // No bus, no daemon: the announcement fails at its first step.
  vellix::testing::TempDir dir_a;
  auto app_a = testing::make_test_app(dir_a, rt, 8080);
  StartedCore core_a = testing::make_started_core(app_a, env);
  start_lan_presence(core_a);
  const std::string failed = "mDNS advertise failed (learners use the address and QR): start mdns daemon";
  EXPECT_EQ(count_of(all_lines(capture), failed), 1);
  EXPECT_EQ(app_a->mdns_host(), std::nullopt);
  EXPECT_EQ(app_a->lan()->address, "10.77.0.1");

  // A system bus that takes the connection and never answers: the network
  // name lookup gives up within its bound and the label falls back.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, "/run/dbus/system_bus_socket");
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(fd, 8), 0);
    t0 = std::chrono::steady_clock::now();
    LanInfo hung = scan_network(env, 8080);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(hung.label, "Wi-Fi");
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);
    ::close(fd);
    ::unlink("/run/dbus/system_bus_socket");
  }

  // Our own system bus, still no daemon: the same; NetworkManager's absence
  // costs the scan no time to speak of.
  write_file(dir.path() / "bus.conf", kBusConfig);
  Daemon bus({"dbus-daemon", "--config-file=" + dir.file("bus.conf"), "--nofork", "--nopidfile"},
             dir.file("bus.log"));
  ASSERT_TRUE(bus.started());
  ASSERT_TRUE(vellix::testing::eventually([] { return fs::exists("/run/dbus/system_bus_socket"); }, 10s))
      << bus.log();
  t0 = std::chrono::steady_clock::now();
  start_lan_presence(core_a);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(count_of(all_lines(capture), failed), 2);
  EXPECT_EQ(app_a->lan()->label, "Wi-Fi");
  EXPECT_EQ(app_a->mdns_host(), std::nullopt);

  // Another device takes the far end of the pair and claims vellix.local.
  OtherDevice other(dir);
  other.start("eth7", "10.77.0.2");
  if (::testing::Test::HasFatalFailure()) return;
  Daemon taken(other.in({"avahi-publish", "-a", "-R", "vellix.local", "10.77.0.9"}), dir.file("publish.log"));

  // Our Avahi daemon, on wlan7 only.
  write_file(dir.path() / "avahi.conf",
             fmt::format(kAvahiConfig, fmt::arg("host", "vellixtest"), fmt::arg("interface", "wlan7")));
  Daemon avahi({"avahi-daemon", "-f", dir.file("avahi.conf"), "--no-drop-root", "--no-chroot", "--no-rlimits",
                "--no-proc-title"},
               dir.file("avahi.log"));
  ASSERT_TRUE(avahi.started());
  std::string last;
  ASSERT_TRUE(
      tool_eventually_shows({"avahi-resolve", "-4", "-n", "vellixtest.local"}, "10.77.0.1", 20s, &last))
      << last << "\n"
      << avahi.log();
  ASSERT_TRUE(tool_eventually_shows({"avahi-resolve", "-4", "-n", "vellix.local"}, "10.77.0.9", 20s, &last))
      << last << "\n"
      << taken.log();

  // The centre meets the other device's claim while registering and moves
  // to the next host name.
  start_lan_presence(core_a);
  EXPECT_EQ(app_a->mdns_host(), "vellix-2.local");
  EXPECT_EQ(core_a.presence->full_name(), "Vellix centre._vellix._tcp.local.");
  EXPECT_TRUE(capture.contains("mDNS advertising Vellix centre as vellix-2.local.:8080 (10.77.0.1)"))
      << all_lines(capture);

  // What the other device sees: instance, host, address, port, TXT.
  EXPECT_TRUE(tool_eventually_shows(
      other.in({"avahi-browse", "-rpt", "_vellix._tcp"}),
      "=;eth7;IPv4;Vellix\\032centre;_vellix._tcp;local;vellix-2.local;10.77.0.1;8080;", 15s, &last))
      << last;
  EXPECT_NE(last.find("\"path=/\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"v=2\""), std::string::npos) << last;
  EXPECT_TRUE(tool_eventually_shows(other.in({"avahi-resolve", "-4", "-n", "vellix-2.local"}),
                                    "vellix-2.local\t10.77.0.1", 10s, &last))
      << last;

  // On the wire the TXT record holds path=/ and then v=2.
  std::string reply;
  other.on_its_network([&] { reply = query_txt_on_the_wire("Vellix centre._vellix._tcp.local"); });
  EXPECT_NE(reply.find(std::string("\x06path=/\x03v=2")), std::string::npos)
      << "reply of " << reply.size() << " bytes";

  // The other device lets vellix.local go; a second centre on this computer
  // finds the instance name taken by the first and the host name free.
  taken.stop();
  vellix::testing::TempDir dir_b;
  auto app_b = testing::make_test_app(dir_b, rt, 8090);
  auto core_b = std::make_optional(testing::make_started_core(app_b, env));
  start_lan_presence(*core_b);
  EXPECT_EQ(app_b->mdns_host(), "vellix.local");
  EXPECT_EQ(core_b->presence->full_name(), "Vellix centre #2._vellix._tcp.local.");
  EXPECT_TRUE(capture.contains("mDNS advertising Vellix centre #2 as vellix.local.:8090 (10.77.0.1)"));
  const std::string second = "Vellix\\032centre\\032\\0352;_vellix._tcp;local;vellix.local;10.77.0.1;8090;";
  EXPECT_TRUE(tool_eventually_shows(other.in({"avahi-browse", "-rpt", "_vellix._tcp"}), second, 15s, &last))
      << last;
  EXPECT_TRUE(tool_eventually_shows({"avahi-resolve", "-4", "-n", "vellix.local"}, "vellix.local\t10.77.0.1",
                                    10s, &last))
      << last;

  // The second centre goes: its records leave the network with it.
  core_b.reset();
  app_b.reset();
  EXPECT_TRUE(vellix::testing::eventually(
      [&] {
        auto r = run_tool(other.in({"avahi-browse", "-pt", "_vellix._tcp"}));
        last = r.text();
        return r.exit_code == 0 && last.find("Vellix\\032centre;") != std::string::npos &&
               last.find("\\0352") == std::string::npos;
      },
      15s))
      << last;

  // Our daemon goes while the first centre is announced: a warning, then a
  // clean release.
  avahi.stop();
  EXPECT_TRUE(vellix::testing::eventually([&] { return capture.contains("mDNS responder gone"); }, 10s));
  core_a = StartedCore{};
  app_a.reset();
  other.stop();
  bus.stop();
}

TEST(LanNamespaceTest, RealPartsInAPrivateNetwork) {
  const char* role = std::getenv(kRoleVar);
  if (role != nullptr && std::string(role) == "child") {
    real_parts_inside_the_namespace();
    return;
  }

  for (const char* tool :
       {"unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-resolve", "avahi-publish"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  const std::vector<std::string> unshare = {"unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc"};
  std::vector<std::string> probe = unshare;
  probe.push_back("true");
  auto r = run_tool(probe, 20s);
  if (r.exit_code != 0) GTEST_SKIP() << "no private network namespace can be made here: " << r.text();

  std::vector<std::string> cmd = {"env", std::string(kRoleVar) + "=child",
                                  std::string(kParentNetVar) + "=" + net_namespace()};
  cmd.insert(cmd.end(), unshare.begin(), unshare.end());
  cmd.push_back("--");
  cmd.push_back(fs::read_symlink("/proc/self/exe").string());
  cmd.push_back("--gtest_filter=LanNamespaceTest.RealPartsInAPrivateNetwork");
  r = run_tool(cmd, 180s);
  EXPECT_FALSE(r.timed_out) << r.text();
  EXPECT_EQ(r.exit_code, 0) << r.text();
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.text();
}

}  // namespace
}  // namespace vellix::lan
