#pragma once
// Running a test inside a private network of its own, for the parts that
// touch the real network: the interface scan, the system bus, the Avahi
// daemon and mDNS, learners' HTTP from another device.
//
// The test runs itself again under `unshare --net --mount --pid`: the
// namespace has only a loopback interface and a veth pair of its own, tmpfs
// over /run (so over /run/dbus and /run/avahi-daemon), its own sysfs, its
// own system bus and its own Avahi daemon restricted to one end of the
// pair. Nothing reaches the machine's interfaces, bus or daemons, and every
// process the test starts inside dies with the namespace (the test process
// is its PID 1).
//
//   TEST(CentreOnTheLan, Something) {
//     if (vellix::testing::run_in_private_namespace()) return;  // outside: done (or skipped)
//     vellix::testing::PrivateNetwork net;                      // inside from here on
//     ASSERT_NO_FATAL_FAILURE(net.set_up());         // lo, wlan7 10.77.0.1 <-> eth7 10.77.0.2
//     ASSERT_NO_FATAL_FAILURE(net.start_bus());      // our own dbus-daemon --system
//     ASSERT_NO_FATAL_FAILURE(net.start_avahi());    // our own avahi-daemon, on wlan7 only
//     vellix::testing::PeerDevice& peer = net.peer();
//     ASSERT_NO_FATAL_FAILURE(peer.start());         // eth7 in a namespace of its own, bus, avahi
//     ... start the program here (it sees wlan7 10.77.0.1, our bus, our daemon) ...
//     auto r = peer.http(8080, vellix::testing::http_get("/api/health"));
//     EXPECT_TRUE(vellix::testing::tool_eventually_shows(
//         peer.in({"avahi-browse", "-rpt", "_vellix._tcp"}), "10.77.0.1", 15s));
//   }
//
// Every wait here is bounded. Fatal failures are reported with gtest
// assertions; wrap the set-up calls in ASSERT_NO_FATAL_FAILURE.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tools.hpp"

namespace vellix::testing {

// ---- tools -----------------------------------------------------------------

// Runs a set-up command; a fatal test failure when it does not exit 0.
void must(const std::vector<std::string>& argv);

// Runs `tool` again and again until it exits 0 with output containing
// `needle`, at most `limit`. The last output (with its exit status when it
// failed) goes to *last.
bool tool_eventually_shows(const std::vector<std::string>& tool, const std::string& needle,
                           std::chrono::milliseconds limit = std::chrono::seconds(20),
                           std::string* last = nullptr);

// The same until the output no longer contains `needle` (a run that fails
// does not count as gone).
bool tool_eventually_lacks(const std::vector<std::string>& tool, const std::string& needle,
                           std::chrono::milliseconds limit = std::chrono::seconds(20),
                           std::string* last = nullptr);

// The link of /proc/self/ns/net ("net:[4026531840]").
std::string net_namespace();

void write_text_file(const std::filesystem::path& p, std::string_view text);
std::string read_text_file(const std::filesystem::path& p);

// A long-running program of the test (bus, daemon, publisher), standard
// input on /dev/null, standard output and error into a log file. Stopped
// with SIGTERM, then SIGKILL after 5 s, when it goes.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, std::filesystem::path log);
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Whether it has ended by itself (it is reaped then).
  bool exited();
  void stop();
  // Ends it at once with SIGKILL, as a crash would: no clean-up of its own.
  void kill();
  std::string log() const { return read_text_file(log_); }

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// ---- entering the namespace ------------------------------------------------

// Call first in a TEST body. In the test's own process: skips the test
// (GTEST_SKIP, with the reason) when a tool is missing (unshare, ip,
// nsenter, dbus-daemon, the Avahi daemon and tools, and `extra_tools`) or
// no private namespace can be made here (not root, unshare refused);
// otherwise runs this same test again in a child process inside
// `unshare --net --mount --pid --fork --mount-proc`, at most `limit`, and
// reports the child's outcome as this test's (its output on failure).
// Gives true there: the caller returns at once. Inside the child it gives
// false: the caller goes on with the body, as PID 1 of the namespace.
bool run_in_private_namespace(const std::vector<std::string>& extra_tools = {},
                              std::chrono::seconds limit = std::chrono::seconds(180));

// Inside the namespace, for tests that need only loopback (a fake cloud at
// an address standing for the internet, a small file system mounted for
// the test): checks that this is a namespace of our own with nothing but
// loopback in it, brings lo up and adds each of `addresses` ("192.0.2.10/32")
// to it. Fatal failures.
void set_up_loopback_only(const std::vector<std::string>& addresses = {});

// The veth pair: this computer's end (a Wi-Fi-looking name, which the
// core's scan takes before any other) and the far end, where a PeerDevice
// sits.
struct NetworkLayout {
  std::string interface = "wlan7";
  std::string address = "10.77.0.1";
  std::string peer_interface = "eth7";
  std::string peer_address = "10.77.0.2";
  int prefix = 24;
};

// The Avahi daemon's configuration for one device: IPv4 only, on one
// interface only, no wide area, no reflector, nothing published but the
// host's own address.
std::string avahi_config(const std::string& host, const std::string& interface);
// A system bus that lets everyone do anything (the namespace is ours alone),
// listening on /run/dbus/system_bus_socket.
std::string system_bus_config();

class PeerDevice;

// The test's side of the namespace. Use it only after
// run_in_private_namespace() gave false. Dropping it stops, in order, the
// peer device, the Avahi daemon and the bus.
class PrivateNetwork {
 public:
  explicit PrivateNetwork(NetworkLayout layout = {});
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Checks that this is a network namespace of our own with nothing but
  // loopback in it; mounts tmpfs over /run, /run/dbus and /run/avahi-daemon
  // and a sysfs of this namespace over /sys; brings lo up; adds the veth
  // pair with both addresses and brings both ends up. Fatal failures.
  void set_up();

  // Our own dbus-daemon --system; waits (10 s) for its socket.
  void start_bus();
  // Our own avahi-daemon on layout().interface only, announcing itself as
  // `host`.local; waits (20 s) until the host name is established. Needs
  // the bus.
  void start_avahi(const std::string& host = "vellixtest");
  // Stops it with SIGTERM, as a package upgrade or the service manager
  // would: it withdraws its records from the network first.
  void stop_avahi();
  // Kills it with SIGKILL, as a crash would: its records stay in the other
  // devices' caches.
  void kill_avahi();
  void stop_bus();

  // The device at the far end of the pair (made on first use, started by
  // its start()).
  PeerDevice& peer();
  void stop_peer();

  const NetworkLayout& layout() const { return layout_; }
  // A directory for the test's files (configs, logs), removed at the end.
  const TempDir& dir() const { return dir_; }
  // The logs of our bus and Avahi daemon, for failure messages.
  std::string logs() const;

 private:
  NetworkLayout layout_;
  bool set_up_ = false;
  TempDir dir_;
  std::unique_ptr<Daemon> bus_;
  std::unique_ptr<Daemon> avahi_;
  std::unique_ptr<PeerDevice> peer_;
};

// One HTTP exchange: status, head and body as received.
struct HttpReply {
  unsigned status = 0;
  std::string head;  // status line and headers
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header called `name` (ASCII case ignored), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// "GET {target} HTTP/1.1" with Host and "Connection: close" (and the extra
// header lines, each ending in CRLF).
std::string http_get(std::string_view target, std::string_view extra = {});

// Connects to address:port from the calling thread's network, sends `raw`
// (a send the server cuts short is no error: it may answer early) and reads
// one answer: up to Content-Length, or to the end of the connection. None
// when it cannot connect or no whole head arrives within `limit`.
std::optional<HttpReply> http_exchange(const std::string& address, std::uint16_t port, std::string_view raw,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// Another device on the link: a network and mount namespace of its own
// inside ours, holding the far end of the pair, with its own /run, bus and
// Avahi daemon (on that end only). Its programs run through nsenter; a
// thread can join its network to make connections from there.
class PeerDevice {
 public:
  PeerDevice(const TempDir& dir, NetworkLayout layout);
  ~PeerDevice() { stop(); }
  PeerDevice(const PeerDevice&) = delete;
  PeerDevice& operator=(const PeerDevice&) = delete;

  // Moves the far end into the device's namespace with its address and
  // brings up its bus and its Avahi daemon as `host`.local; waits (20 s)
  // until its host name resolves there. Fatal failures.
  void start(const std::string& host = "otherdevice");
  void stop();

  // `argv` run inside this device's namespaces.
  std::vector<std::string> in(std::vector<std::string> argv) const;

  // Runs `f` on a thread that has joined this device's network; false
  // when the thread could not join it (f did not run).
  bool on_its_network(const std::function<void()>& f) const;

  // http_exchange from this device to the centre end of the pair (or
  // `address`), made on a thread in its network.
  std::optional<HttpReply> http(std::uint16_t port, std::string_view raw,
                                std::chrono::milliseconds limit = std::chrono::seconds(10),
                                std::optional<std::string> address = std::nullopt) const;

  std::string logs() const;

 private:
  const TempDir& dir_;
  NetworkLayout layout_;
  Daemon holder_;
  std::unique_ptr<Daemon> bus_;
  std::unique_ptr<Daemon> avahi_;
};

}  // namespace vellix::testing
