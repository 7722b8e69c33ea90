/*
 * Lets a test run inside network, mount and PID namespaces of its own, with a veth pair, its own
 * system bus and Avahi daemon, and a second device at the far end of the pair.
 * run_in_private_namespace() runs this same test binary again under unshare, with two environment
 * variables that mark which test it runs and which namespace it came from; inside, those variables
 * let the body go on and let each set-up step check where it runs. PrivateNetwork then mounts its
 * own /run and /sys and builds the pair (set_up), and starts dbus-daemon and avahi-daemon as
 * Daemon children logging into its TempDir; start_bus needs set_up first and start_avahi needs the
 * bus. PeerDevice keeps a sleeping unshare process whose namespaces stand for the other device,
 * runs commands there through nsenter, and makes HTTP exchanges from a thread that has joined its
 * network. Every wait is bounded, by wait_until, poll or run_tool limits.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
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
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

// The process environment, handed to posix_spawnp so that daemons get the same variables as the
// test, including the PATH used to find them.
extern char** environ;

namespace vellix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Set in the child's environment to the full name of the test it runs
// inside the namespace, and to the network namespace it was started from.
constexpr char kInsideVar[] = "VELLIX_TEST_PRIVATE_NAMESPACE";
// Holds the /proc/self/ns/net link of the process that made the namespace;
// assert_private_namespace compares it with the current one.
constexpr char kParentNetVar[] = "VELLIX_TEST_PARENT_NET";

// The same path goes into system_bus_config() and is what start_bus and PeerDevice::start wait
// for.
constexpr char kBusSocket[] = "/run/dbus/system_bus_socket";

// Empty outside a running test. The name is used both as the child's marker variable and as its
// --gtest_filter, for example "CentreOnTheLan.Something".
std::string current_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return {};
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Checks `cond` every `step` until `limit` passes, then once more, so a condition met during the
// last sleep still counts and a zero limit still checks once.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 20ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// A fatal failure unless this process runs inside a network namespace that
// run_in_private_namespace() made: nothing real may start anywhere else.
void assert_private_namespace() {
  // Three separate checks: the variable exists only in children that run_in_private_namespace
  // started, the network namespace differs from the one recorded there, and unshare --pid --fork
  // makes the child PID 1.
  const char* parent_net = std::getenv(kParentNetVar);
  ASSERT_NE(parent_net, nullptr) << "not started by run_in_private_namespace()";
  ASSERT_NE(net_namespace(), parent_net) << "not in a network namespace of our own";
  ASSERT_EQ(::getpid(), 1) << "not in a PID namespace of our own";
}

// ASCII-only case folding, so "content-length" matches "Content-Length"; other bytes must be
// equal.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The Avahi daemon with the test's config, in the foreground, as root
// without chroot (the namespace is ours alone).
std::vector<std::string> avahi_argv(const fs::path& config) {
  // Foreground, root and no chroot, so that it can read the config in the test's TempDir and log
  // to standard error, which Daemon sends to its file.
  return {"avahi-daemon", "-f",           config.string(),  "--no-drop-root",
          "--no-chroot",  "--no-rlimits", "--no-proc-title"};
}

// Waits until the daemon's log says its host name is established (it logs
// to standard error in the foreground).
bool avahi_established(Daemon& avahi, const std::string& host, std::chrono::milliseconds limit) {
  // For host "vellixtest" the line sought is "Server startup complete. Host name is
  // vellixtest.local.". A daemon that exits ends the wait early, but only the line itself gives
  // true.
  const std::string done = "Server startup complete. Host name is " + host + ".local.";
  return wait_until([&] { return avahi.exited() || avahi.log().find(done) != std::string::npos; }, limit) &&
         avahi.log().find(done) != std::string::npos;
}

}  // namespace

// ---- tools -------------------------------------------------------------------

void must(const std::vector<std::string>& argv) {
  // A run that timed out has no exit code, so it fails this check as well; the message joins argv
  // with spaces and adds the tool's output.
  auto r = run_tool(argv);
  ASSERT_EQ(r.exit_code, 0) << fmt::format("{}", fmt::join(argv, " ")) << ": " << r.text();
}

namespace {

// Runs the tool at least once and sleeps 200 ms between runs. A run that does not exit 0 never
// meets the condition, for either direction, and its output is tagged with the exit status (-1
// when there was none).
bool poll_tool(const std::vector<std::string>& tool, const std::string& needle, bool want_present,
               std::chrono::milliseconds limit, std::string* last) {
  auto end = Clock::now() + limit;
  std::string out;
  bool met = false;
  while (true) {
    // Near or past the deadline `left` can be small or negative; each run still gets at least 1000
    // ms, so the final attempt is not cut to nothing.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    auto r = run_tool(tool, std::max(left, std::chrono::milliseconds(1000)));
    out = r.text();
    if (r.exit_code == 0) {
      met = (out.find(needle) != std::string::npos) == want_present;
    } else {
      out += fmt::format(" (exit {})", r.exit_code.value_or(-1));
    }
    if (met || Clock::now() >= end) break;
    std::this_thread::sleep_for(200ms);
  }
  if (last) *last = out;
  return met;
}

}  // namespace

bool tool_eventually_shows(const std::vector<std::string>& tool, const std::string& needle,
                           std::chrono::milliseconds limit, std::string* last) {
  return poll_tool(tool, needle, true, limit, last);
}

bool tool_eventually_lacks(const std::vector<std::string>& tool, const std::string& needle,
                           std::chrono::milliseconds limit, std::string* last) {
  return poll_tool(tool, needle, false, limit, last);
}

// An empty string when the link cannot be read, because read_symlink with an error code gives an
// empty path.
std::string net_namespace() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/ns/net", ec).string();
}

void write_text_file(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Gives "" when the file cannot be opened.
std::string read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Daemon --------------------------------------------------------------------

Daemon::Daemon(std::vector<std::string> argv, fs::path log) : log_(std::move(log)) {
  // Standard input comes from /dev/null; standard output goes to the log, truncated and created
  // with mode 0600; standard error is a duplicate of it, so both streams land in one file in
  // order. argv is held by value, so the data() pointers stay valid through the spawn.
  // posix_spawnp searches PATH for the program.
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
  // A spawn that fails leaves pid_ at -1: started() gives false, and stop() and kill() do nothing.
  if (rc != 0) pid_ = -1;
}

bool Daemon::exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  // waitpid gives 0 while the child still runs and -1 on error; both read as "not exited". Once
  // reaped, pid_ is cleared, so later calls give true.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  pid_ = -1;
  return true;
}

// SIGTERM first, then a poll every 10 ms. After 5 s the child gets SIGKILL and a blocking wait. A
// waitpid error also ends the loop.
void Daemon::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  auto end = Clock::now() + 5s;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
}

void Daemon::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // The wait is bounded at 5 s; pid_ is cleared whether or not the child was reaped in that time.
  wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 5s, 10ms);
  pid_ = -1;
}

// ---- entering the namespace ----------------------------------------------------

bool run_in_private_namespace(const std::vector<std::string>& extra_tools, std::chrono::seconds limit) {
  // In the child the marker holds this test's name, so the caller goes on with the body (false).
  // Everywhere else the rest of this function runs and gives true.
  const std::string name = current_test_name();
  const char* inside = std::getenv(kInsideVar);
  if (inside != nullptr && name == inside) return false;

  // GTEST_SKIP returns from the function it is written in, so it sits in an inner lambda; the skip
  // still marks the current test, and the caller then returns true.
  auto skip = [](const std::string& why) { [&] { GTEST_SKIP() << why; }(); };
  std::vector<std::string> tools = {"unshare",     "nsenter",      "ip",           "mount",
                                    "dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-resolve"};
  tools.insert(tools.end(), extra_tools.begin(), extra_tools.end());
  for (const std::string& tool : tools) {
    if (!on_path(tool)) {
      skip(tool + " is not installed (scripts/setup installs it)");
      return true;
    }
  }
  // The probe uses the same unshare flags with `true`, so a refusal (such as no root) becomes a
  // skip with unshare's output instead of a failure later on.
  const std::vector<std::string> unshare = {"unshare", "--net", "--mount", "--pid", "--fork", "--mount-proc"};
  std::vector<std::string> probe = unshare;
  probe.push_back("true");
  auto r = run_tool(probe, 20s);
  if (r.exit_code != 0) {
    skip("no private network namespace can be made here (it needs root): " + r.text());
    return true;
  }

  // env sets the marker and this process's namespace link before unshare runs; /proc/self/exe runs
  // this same binary, and the filter limits it to this one test.
  std::vector<std::string> cmd = {"env", std::string(kInsideVar) + "=" + name,
                                  std::string(kParentNetVar) + "=" + net_namespace()};
  cmd.insert(cmd.end(), unshare.begin(), unshare.end());
  cmd.push_back("--");
  cmd.push_back(fs::read_symlink("/proc/self/exe").string());
  cmd.push_back("--gtest_filter=" + name);
  r = run_tool(cmd, limit);
  // The child's output once, with whatever went wrong.
  if (r.timed_out) {
    ADD_FAILURE() << "inside the namespace, past " << limit.count() << " s:\n" << r.text();
  } else if (r.exit_code != 0 || r.output.find("[  PASSED  ] 1 test.") == std::string::npos) {
    // Exit 0 alone is not enough: the output must also contain gtest's summary for exactly one
    // passed test, so a child that skipped or matched no test is also reported as a failure.
    ADD_FAILURE() << "inside the namespace (exit " << r.exit_code.value_or(-1) << "):\n" << r.text();
  }
  return true;
}

// Fills in host-name and allow-interfaces; every other setting is fixed. For example,
// ("vellixtest", "wlan7") limits the daemon to wlan7.
std::string avahi_config(const std::string& host, const std::string& interface) {
  return fmt::format(R"([server]
host-name={}
use-ipv4=yes
use-ipv6=no
allow-interfaces={}
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
[rlimits]
)",
                     host, interface);
}

// The listen address is kBusSocket, the path that start_bus waits for.
std::string system_bus_config() {
  return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)",
                     kBusSocket);
}

// The names of the interfaces the namespace has now (none when they cannot
// be read).
static std::vector<std::string> interface_names() {
  // The array ends with an entry whose index is 0; the names are copied before it is freed.
  std::vector<std::string> interfaces;
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return interfaces;
  for (struct if_nameindex* i = names; i->if_index != 0; ++i) interfaces.emplace_back(i->if_name);
  ::if_freenameindex(names);
  return interfaces;
}

void set_up_loopback_only(const std::vector<std::string>& addresses) {
  // The namespace check comes first, so no ip command runs in a namespace that is not ours; any
  // interface besides lo then fails the test before anything changes.
  ASSERT_NO_FATAL_FAILURE(assert_private_namespace());
  ASSERT_EQ(interface_names(), std::vector<std::string>{"lo"}) << "the namespace already has interfaces";
  ASSERT_NO_FATAL_FAILURE(must({"ip", "link", "set", "lo", "up"}));
  for (const std::string& a : addresses) ASSERT_NO_FATAL_FAILURE(must({"ip", "addr", "add", a, "dev", "lo"}));
}

// ---- PrivateNetwork --------------------------------------------------------------

PrivateNetwork::PrivateNetwork(NetworkLayout layout) : layout_(std::move(layout)) {}

// The peer goes first, then Avahi, which start_avahi only starts once the bus runs, and the bus
// last.
PrivateNetwork::~PrivateNetwork() {
  stop_peer();
  stop_avahi();
  stop_bus();
}

void PrivateNetwork::set_up() {
  // Safety first: a namespace of our own, with nothing but loopback in it.
  ASSERT_NO_FATAL_FAILURE(assert_private_namespace());
  ASSERT_EQ(interface_names(), std::vector<std::string>{"lo"}) << "the namespace already has interfaces";

  // /run (with /run/dbus and /run/avahi-daemon) and /sys of our own. The
  // mount namespace was made private by unshare, so none of this shows
  // outside.
  ASSERT_EQ(::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  // /run is a fresh tmpfs at this point, so mkdir does not find these directories already there;
  // each then gets a tmpfs of its own.
  for (const char* dir : {"/run/dbus", "/run/avahi-daemon"}) {
    ASSERT_EQ(::mkdir(dir, 0755), 0) << dir;
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, "mode=0755"), 0) << dir << ": " << std::strerror(errno);
  }
  // sysfs mounted from inside this network namespace shows this namespace's interfaces under
  // /sys/class/net.
  ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);

  const NetworkLayout& l = layout_;
  const std::string prefix = "/" + std::to_string(l.prefix);
  ASSERT_NO_FATAL_FAILURE(must({"ip", "link", "set", "lo", "up"}));
  ASSERT_NO_FATAL_FAILURE(
      must({"ip", "link", "add", l.interface, "type", "veth", "peer", "name", l.peer_interface}));
  ASSERT_NO_FATAL_FAILURE(must({"ip", "addr", "add", l.address + prefix, "dev", l.interface}));
  ASSERT_NO_FATAL_FAILURE(must({"ip", "addr", "add", l.peer_address + prefix, "dev", l.peer_interface}));
  ASSERT_NO_FATAL_FAILURE(must({"ip", "link", "set", l.interface, "up"}));
  ASSERT_NO_FATAL_FAILURE(must({"ip", "link", "set", l.peer_interface, "up"}));
  // Checked by start_bus; it is set only when every step above passed, because a failed ASSERT
  // returns early.
  set_up_ = true;
}

void PrivateNetwork::start_bus() {
  ASSERT_NO_FATAL_FAILURE(assert_private_namespace());
  ASSERT_TRUE(set_up_) << "set_up() first";
  write_text_file(dir_.path() / "bus.conf", system_bus_config());
  bus_ = std::make_unique<Daemon>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork",
                               "--nopidfile"},
      dir_.path() / "bus.log");
  ASSERT_TRUE(bus_->started());
  // The socket file shows up once the daemon listens; the check allows 10 s, and its log is
  // attached to the failure.
  ASSERT_TRUE(wait_until([] { return fs::exists(kBusSocket); }, 10s)) << bus_->log();
}

void PrivateNetwork::start_avahi(const std::string& host) {
  ASSERT_TRUE(bus_ && bus_->started()) << "start_bus() first";
  // The daemon is limited to this computer's end of the pair, layout_.interface.
  write_text_file(dir_.path() / "avahi.conf", avahi_config(host, layout_.interface));
  avahi_ = std::make_unique<Daemon>(avahi_argv(dir_.path() / "avahi.conf"), dir_.path() / "avahi.log");
  ASSERT_TRUE(avahi_->started());
  ASSERT_TRUE(avahi_established(*avahi_, host, 20s)) << avahi_->log();
}

// Resetting runs ~Daemon, which is stop(): SIGTERM first.
void PrivateNetwork::stop_avahi() { avahi_.reset(); }
void PrivateNetwork::kill_avahi() {
  // kill() clears pid_, so the destructor's stop() that runs on reset does nothing more.
  if (avahi_) avahi_->kill();
  avahi_.reset();
}
void PrivateNetwork::stop_bus() { bus_.reset(); }

PeerDevice& PrivateNetwork::peer() {
  // Made on first use; it keeps a reference to dir_, and the destructor stops the peer before dir_
  // goes.
  if (!peer_) peer_ = std::make_unique<PeerDevice>(dir_, layout_);
  return *peer_;
}

void PrivateNetwork::stop_peer() {
  // Only stops it: the object stays, so logs() can still read its files.
  if (peer_) peer_->stop();
}

std::string PrivateNetwork::logs() const {
  std::string out;
  // Only daemons that still exist as objects add their logs; stop_avahi and stop_bus drop the
  // object and so its section.
  if (bus_) out += "--- bus:\n" + bus_->log();
  if (avahi_) out += "--- avahi-daemon:\n" + avahi_->log();
  if (peer_) out += peer_->logs();
  return out;
}

// ---- HTTP ------------------------------------------------------------------------

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) return v;
  return std::nullopt;
}

std::string http_get(std::string_view target, std::string_view extra) {
  // `extra` goes before the closing blank line, so http_get("/api/health") gives "GET /api/health
  // HTTP/1.1\r\nHost: centre\r\nConnection: close\r\n\r\n".
  return fmt::format("GET {} HTTP/1.1\r\nHost: centre\r\nConnection: close\r\n{}\r\n", target, extra);
}

namespace {

// Parses the head at the start of `data` (up to its blank line).
std::optional<HttpReply> parse_head(const std::string& data) {
  // None until the blank line has arrived. head keeps the four terminating bytes, so head.size()
  // is where the body starts in the data received.
  auto end = data.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  HttpReply r;
  r.head = data.substr(0, end + 4);
  std::string_view rest(r.head);
  auto line_end = rest.find("\r\n");
  std::string_view status_line = rest.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, so at least 12 characters
  // are needed.
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) return std::nullopt;
  auto code = status_line.substr(9, 3);
  if (std::from_chars(code.data(), code.data() + code.size(), r.status).ec != std::errc())
    return std::nullopt;
  // Skips the status line and its CRLF.
  rest.remove_prefix(line_end + 2);
  while (!rest.empty() && !rest.starts_with("\r\n")) {
    auto nl = rest.find("\r\n");
    std::string_view line = rest.substr(0, nl);
    auto colon = line.find(':');
    // Lines without a colon are skipped; the value has its leading spaces removed but keeps any
    // trailing ones.
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // head ends with "\r\n\r\n", so each header line has a CRLF after it and nl is never npos
    // here.
    rest.remove_prefix(nl + 2);
  }
  return r;
}

}  // namespace

std::optional<HttpReply> http_exchange(const std::string& address, std::uint16_t port, std::string_view raw,
                                       std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  // Non-blocking, so that connect, send and recv all wait only through poll with the time left;
  // Closer closes the socket on every return.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return std::nullopt;
  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
  };
  // A non-blocking connect usually gives EINPROGRESS; writable means it has finished, and SO_ERROR
  // tells whether it succeeded.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, left_ms()) <= 0) return std::nullopt;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return std::nullopt;
  }

  // Sending and reading go together: a server may answer (and close)
  // before it has read everything.
  std::string got;
  std::optional<HttpReply> reply;
  std::optional<std::size_t> body_length;
  bool sending = true;
  while (true) {
    if (reply) {
      std::size_t have = got.size() - reply->head.size();
      // Stops once the body reaches Content-Length. Without that header it reads until the server
      // closes or the time runs out.
      if (body_length && have >= *body_length) break;
    }
    // Asks for POLLOUT only while bytes are left to send and no hard send error has happened;
    // otherwise it only reads.
    pollfd p{fd, static_cast<short>(POLLIN | (sending && !raw.empty() ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, left_ms());
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error ends the exchange; if a head was already parsed, the partial reply
    // is still returned.
    if (ready <= 0) break;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
      if (n > 0) raw.remove_prefix(static_cast<std::size_t>(n));
      // A hard error such as the server having closed stops sending but not reading, so an answer
      // sent early is still received.
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char chunk[16384];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) break;  // closed (or reset) by the server
      got.append(chunk, static_cast<std::size_t>(n));
      // The head is parsed only until it succeeds. A Content-Length that does not parse leaves
      // body_length unset, so reading goes on to the end of the connection.
      if (!reply) {
        reply = parse_head(got);
        if (reply) {
          if (auto cl = reply->header("Content-Length")) {
            std::size_t v = 0;
            if (std::from_chars(cl->data(), cl->data() + cl->size(), v).ec == std::errc()) body_length = v;
          }
        }
      }
    }
  }
  if (!reply) return std::nullopt;
  reply->body = got.substr(reply->head.size());
  // Extra bytes are cut off: with Content-Length 5 and 7 bytes after the head, the body keeps 5.
  if (body_length && reply->body.size() > *body_length) reply->body.resize(*body_length);
  return reply;
}

// ---- PeerDevice --------------------------------------------------------------------

PeerDevice::PeerDevice(const TempDir& dir, NetworkLayout layout)
    : dir_(dir),
      layout_(std::move(layout)),
      holder_({"unshare", "--net", "--mount", "--", "sleep", "600"}, dir.path() / "peer.log") {}

void PeerDevice::start(const std::string& host) {
  ASSERT_NO_FATAL_FAILURE(assert_private_namespace());
  ASSERT_TRUE(holder_.started());
  const std::string ours = net_namespace();
  // unshare may not have made its namespace yet when spawned, so the wait below lasts until this
  // link differs from ours.
  const fs::path ns = fs::path("/proc") / std::to_string(holder_.pid()) / "ns" / "net";
  // Waits until the holder sits in its namespace.
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        auto link = fs::read_symlink(ns, ec);
        return !ec && link.string() != ours;
      },
      10s));
  const NetworkLayout& l = layout_;
  // Moves the far end into the holder's namespace by pid; from then on it is set up only through
  // nsenter.
  ASSERT_NO_FATAL_FAILURE(
      must({"ip", "link", "set", l.peer_interface, "netns", std::to_string(holder_.pid())}));
  // A /run of its own in its mount namespace, so its bus socket at the same path does not clash
  // with ours.
  ASSERT_NO_FATAL_FAILURE(must(in({"mount", "-t", "tmpfs", "tmpfs", "/run"})));
  ASSERT_NO_FATAL_FAILURE(must(in({"mkdir", "/run/dbus", "/run/avahi-daemon"})));
  ASSERT_NO_FATAL_FAILURE(must(in({"ip", "link", "set", "lo", "up"})));
  ASSERT_NO_FATAL_FAILURE(must(
      in({"ip", "addr", "add", l.peer_address + "/" + std::to_string(l.prefix), "dev", l.peer_interface})));
  ASSERT_NO_FATAL_FAILURE(must(in({"ip", "link", "set", l.peer_interface, "up"})));

  write_text_file(dir_.path() / "peer-bus.conf", system_bus_config());
  bus_ = std::make_unique<Daemon>(
      in({"dbus-daemon", "--config-file=" + dir_.file("peer-bus.conf"), "--nofork", "--nopidfile"}),
      dir_.path() / "peer-bus.log");
  ASSERT_TRUE(bus_->started());
  ASSERT_TRUE(wait_until(
      [&] {
        // The peer's socket is hidden from our mount namespace, so it is checked with `test -S`
        // inside it.
        return run_tool(in({"test", "-S", kBusSocket})).exit_code == 0;
      },
      10s, 50ms))
      << bus_->log();

  write_text_file(dir_.path() / "peer-avahi.conf", avahi_config(host, l.peer_interface));
  avahi_ = std::make_unique<Daemon>(in(avahi_argv(dir_.path() / "peer-avahi.conf")),
                                    dir_.path() / "peer-avahi.log");
  ASSERT_TRUE(avahi_->started());
  ASSERT_TRUE(avahi_established(*avahi_, host, 20s)) << avahi_->log();
}

// Avahi goes before the bus, and then the holder, which ends the device's namespaces.
void PeerDevice::stop() {
  avahi_.reset();
  bus_.reset();
  holder_.stop();
}

std::vector<std::string> PeerDevice::in(std::vector<std::string> argv) const {
  // Enters the holder's network and mount namespaces, so the holder must still run.
  std::vector<std::string> cmd = {"nsenter", "-t", std::to_string(holder_.pid()), "-n", "-m", "--"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

// setns changes the namespace of the calling thread only, so it runs on a new thread and the
// caller's thread stays in ours. The join comes before return, so `f`'s captured references stay
// valid and `joined` is read only after the thread wrote it.
bool PeerDevice::on_its_network(const std::function<void()>& f) const {
  bool joined = false;
  const fs::path ns = fs::path("/proc") / std::to_string(holder_.pid()) / "ns" / "net";
  std::thread t([&] {
    int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    joined = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (joined) f();
  });
  t.join();
  return joined;
}

std::optional<HttpReply> PeerDevice::http(std::uint16_t port, std::string_view raw,
                                          std::chrono::milliseconds limit,
                                          std::optional<std::string> address) const {
  std::optional<HttpReply> reply;
  // By default the target is layout_.address, this computer's end of the pair.
  const std::string to = address.value_or(layout_.address);
  // The reply stays none when the thread cannot join the network or the exchange fails.
  on_its_network([&] { reply = http_exchange(to, port, raw, limit); });
  return reply;
}

std::string PeerDevice::logs() const {
  std::string out;
  // Same rule as PrivateNetwork::logs(): only daemons still held as objects add their logs.
  if (bus_) out += "--- peer bus:\n" + bus_->log();
  if (avahi_) out += "--- peer avahi-daemon:\n" + avahi_->log();
  return out;
}

}  // namespace vellix::testing
