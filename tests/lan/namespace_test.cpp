// The real network parts: interface scan, the system bus, the Avahi daemon
// and its tools. Everything runs inside a private network, mount and PID
// namespace (support/netns.hpp): only a loopback interface and a veth pair
// of its own, tmpfs over /run, its own system bus and its own Avahi daemon
// restricted to one end of the pair, and another device at the far end.
// Nothing reaches the machine's interfaces, bus or daemons.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/log.hpp"
#include "base/process.hpp"
#include "lan/network_env.hpp"
#include "lan/presence.hpp"
#include "lan/scan.hpp"
#include "lan_fakes.hpp"
#include "support/netns.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vellix::lan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vellix::testing::Daemon;
using vellix::testing::must;
using vellix::testing::run_tool;
using vellix::testing::tool_eventually_lacks;
using vellix::testing::tool_eventually_shows;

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

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string all_lines(const log::Capture& capture) {
  return fmt::format("{}", fmt::join(capture.lines(), "\n"));
}

TEST(LanNamespaceTest, RealPartsInAPrivateNetwork) {
  if (vellix::testing::run_in_private_namespace({"avahi-publish"})) return;
  vellix::testing::PrivateNetwork net;
  ASSERT_NO_FATAL_FAILURE(net.set_up());
  const vellix::testing::TempDir& dir = net.dir();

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
  ASSERT_NO_FATAL_FAILURE(net.start_bus());
  t0 = std::chrono::steady_clock::now();
  start_lan_presence(core_a);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(count_of(all_lines(capture), failed), 2);
  EXPECT_EQ(app_a->lan()->label, "Wi-Fi");
  EXPECT_EQ(app_a->mdns_host(), std::nullopt);

  // Another device takes the far end of the pair and claims vellix.local.
  vellix::testing::PeerDevice& other = net.peer();
  ASSERT_NO_FATAL_FAILURE(other.start("otherdevice"));
  Daemon taken(other.in({"avahi-publish", "-a", "-R", "vellix.local", "10.77.0.9"}),
               dir.path() / "publish.log");

  // Our Avahi daemon, on wlan7 only.
  ASSERT_NO_FATAL_FAILURE(net.start_avahi("vellixtest"));
  std::string last;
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
  net.stop_avahi();
  EXPECT_TRUE(vellix::testing::eventually([&] { return capture.contains("mDNS responder gone"); }, 10s));
  core_a = StartedCore{};
  app_a.reset();
}

// The Avahi daemon restarts under an announced centre (a package upgrade),
// later crashes and stays down: the names are cleared while it is away, the
// service comes back by itself under the names then reported, and the core
// shuts down cleanly with no daemon.
TEST(LanNamespaceTest, TheAnnouncementComesBackWhenTheDaemonRestarts) {
  if (vellix::testing::run_in_private_namespace({"avahi-publish"})) return;
  vellix::testing::PrivateNetwork net;
  ASSERT_NO_FATAL_FAILURE(net.set_up());
  ASSERT_NO_FATAL_FAILURE(net.start_bus());
  ASSERT_NO_FATAL_FAILURE(net.start_avahi("vellixtest"));
  vellix::testing::PeerDevice& other = net.peer();
  ASSERT_NO_FATAL_FAILURE(other.start("otherdevice"));

  log::init("info");
  log::Capture capture;
  Runtime rt{1, 2};
  vellix::testing::TempDir data;
  auto app = testing::make_test_app(data, rt, 8080);
  auto core = std::make_optional(testing::make_started_core(app, real_network_env()));
  start_lan_presence(*core);
  ASSERT_EQ(app->mdns_host(), "vellix.local") << all_lines(capture);
  const std::vector<std::string> browse = other.in({"avahi-browse", "-rpt", "_vellix._tcp"});
  auto entry = [](const std::string& host) {
    return "=;eth7;IPv4;Vellix\\032centre;_vellix._tcp;local;" + host + ";10.77.0.1;8080;";
  };
  std::string last;
  ASSERT_TRUE(tool_eventually_shows(browse, entry("vellix.local"), 15s, &last)) << last;

  // The daemon stops and takes our records off the network with it; the
  // names go with them.
  net.stop_avahi();
  EXPECT_TRUE(vellix::testing::eventually([&] { return !app->mdns_host().has_value(); }, 10s))
      << all_lines(capture);
  EXPECT_EQ(core->presence->announced(), std::nullopt);
  EXPECT_TRUE(tool_eventually_lacks(browse, "Vellix\\032centre", 10s, &last)) << last;

  // Meanwhile the other device claims vellix.local; a call now makes no
  // second announcement.
  Daemon taken(other.in({"avahi-publish", "-a", "-R", "vellix.local", "10.77.0.9"}),
               net.dir().path() / "publish.log");
  EXPECT_TRUE(
      tool_eventually_shows(other.in({"avahi-resolve", "-4", "-n", "vellix.local"}), "10.77.0.9", 10s, &last))
      << last << "\n"
      << taken.log();
  start_lan_presence(*core);
  EXPECT_EQ(app->mdns_host(), std::nullopt);
  EXPECT_EQ(count_of(all_lines(capture), "mDNS advertise failed"), 0);

  // The daemon is back: so is the announcement, within 10 s, under the
  // host name's alternative, and what is reported is what the other device
  // sees.
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(net.start_avahi("vellixtest"));
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(restarted + 10s -
                                                                 std::chrono::steady_clock::now());
  };
  EXPECT_TRUE(vellix::testing::eventually([&] { return app->mdns_host().has_value(); }, left()))
      << all_lines(capture);
  ASSERT_EQ(app->mdns_host(), "vellix-2.local") << all_lines(capture);
  EXPECT_EQ(core->presence->announced(), (MdnsNames{"Vellix centre", "vellix-2.local"}));
  EXPECT_TRUE(tool_eventually_shows(browse, entry("vellix-2.local"), left(), &last)) << last;
  EXPECT_TRUE(capture.contains("mDNS advertising Vellix centre as vellix-2.local.:8080 (10.77.0.1)"))
      << all_lines(capture);

  // It crashes and stays down: the names are cleared and stay so, and
  // nothing breaks.
  net.kill_avahi();
  EXPECT_TRUE(vellix::testing::eventually([&] { return !app->mdns_host().has_value(); }, 10s))
      << all_lines(capture);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(app->mdns_host(), std::nullopt);
  EXPECT_EQ(core->presence->announced(), std::nullopt);

  // The core shuts down with no daemon, promptly.
  const auto t0 = std::chrono::steady_clock::now();
  core.reset();
  app.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

}  // namespace
}  // namespace vellix::lan
