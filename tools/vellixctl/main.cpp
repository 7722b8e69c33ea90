// vellixctl: the headless driver of the Vellix core.
//
//   vellixctl --data-dir DIR [--port N]
//
// Runs the window's set-up with DIR as the data directory and N (default
// 8080) as the learner server's base port, then reads standard input line by
// line. Each line is one JSON object {"cmd": NAME, "args": {...}} ("args"
// may be left out); the command runs through the desktop command
// dispatcher, and exactly one line goes to standard output for it:
//   {"ok": RESULT}   RESULT: the command's JSON exactly as the window gets it
//   {"error": TEXT}  TEXT: the text the window would get
// Commands run one after another, in input order. Logs go to standard error
// only (VELLIX_LOG sets the filter, default info, which shows the ready line).
//
// The core runs (learner server, timekeeper) while standard input is open.
// At its end, or on SIGTERM or SIGINT (after the command in flight has
// answered; a second signal ends the process at once), the core is stopped
// in order and the program exits with status 0. A start-up failure prints
// "boot failed: ..." on standard error and exits with status 1 at once;
// bad usage exits with status 2.
//
// Environment: VELLIX_FILE_KEYS=1 keeps the keys in DIR/dev-keys.json, as
// for the window. For tests only: VELLIX_TEST_OFFLINE_NETWORK=1 gives the
// core a network environment that sees no interfaces (the learner address
// is 127.0.0.1), has no firewall to register with and announces nothing.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/open_files.hpp"
#include "base/std_streams.hpp"
#include "cloud/http.hpp"
#include "commands/dispatcher.hpp"
#include "commands/shell.hpp"
#include "lan/firewall.hpp"
#include "lan/network_env.hpp"
#include "records/json_form.hpp"
#include "runtime/runtime.hpp"
#include "shell_commands.hpp"
#include "start/setup.hpp"

namespace {

using namespace vellix;

constexpr char kUsage[] =
    "usage: vellixctl --data-dir DIR [--port N]\n"
    "  Starts the Vellix core from DIR and runs desktop commands read from\n"
    "  standard input, one JSON object {\"cmd\": NAME, \"args\": {...}} a line,\n"
    "  answering each with one line {\"ok\": RESULT} or {\"error\": TEXT}.\n";

// A command line longer than this is refused unread.
constexpr std::size_t kMaxLine = 4u << 20;

struct Usage {
  std::string data_dir;
  std::uint16_t port = kBasePort;
};

std::optional<Usage> parse_usage(int argc, char** argv) {
  Usage u;
  bool have_dir = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::optional<std::string_view> value;
    std::string_view name = a;
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
    }
    if (name == "--help" || name == "-h") return std::nullopt;
    if (name != "--data-dir" && name != "--port") {
      std::fprintf(stderr, "vellixctl: unknown argument %s\n", argv[i]);
      return std::nullopt;
    }
    if (!value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vellixctl: %s needs a value\n", argv[i]);
        return std::nullopt;
      }
      value = argv[++i];
    }
    if (name == "--data-dir") {
      if (value->empty()) {
        std::fprintf(stderr, "vellixctl: --data-dir is empty\n");
        return std::nullopt;
      }
      u.data_dir = std::string(*value);
      have_dir = true;
    } else {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
      if (ec != std::errc() || end != value->data() + value->size() || port > 65535) {
        std::fprintf(stderr, "vellixctl: --port takes a number from 0 to 65535\n");
        return std::nullopt;
      }
      u.port = static_cast<std::uint16_t>(port);
    }
  }
  if (!have_dir) {
    std::fprintf(stderr, "vellixctl: --data-dir is required\n");
    return std::nullopt;
  }
  return u;
}

// ---- the network environment for tests -----------------------------------

class NoInterfaces final : public lan::InterfaceLister,
                           public lan::WifiDeviceSource,
                           public lan::NetworkNameSource {
 public:
  std::vector<lan::InterfaceAddress> list() override { return {}; }
  std::vector<std::string> wifi_devices() override { return {}; }
  std::optional<std::string> network_name(const std::string&) override { return std::nullopt; }
};

class NoResponder final : public lan::MdnsResponder {
 public:
  std::unique_ptr<lan::MdnsAnnouncement> start() override {
    throw Error("mDNS is off (VELLIX_TEST_OFFLINE_NETWORK)");
  }
};

lan::NetworkEnv offline_network_env() {
  auto none = std::make_shared<NoInterfaces>();
  return lan::NetworkEnv{none, none, none, std::make_shared<lan::NoApplicationFirewall>(),
                         std::make_shared<NoResponder>()};
}

// ---- output ----------------------------------------------------------------

// Writes the whole line to standard output; false when it cannot (the
// reader went away).
bool write_line(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ok_line(const std::string& result) { return "{\"ok\": " + result + "}\n"; }
std::string error_line(const std::string& text) { return "{\"error\": " + json_form::to_text(text) + "}\n"; }

// ---- the command loop --------------------------------------------------------

class Driver {
 public:
  Driver(commands::Dispatcher& dispatcher, int signal_fd) : dispatcher_(dispatcher), signal_fd_(signal_fd) {}

  // Reads and answers lines until the end of input, a stop signal or a
  // broken standard output. Gives false for the last.
  bool run() {
    std::string buffer;
    bool skipping = false;  // inside a line that was too long
    char chunk[65536];
    while (!stop_requested_) {
      std::size_t nl;
      while (!stop_requested_ && (nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        if (!answer(line)) return false;
      }
      if (stop_requested_) break;
      if (eof_) {
        if (!buffer.empty() && !answer(buffer)) return false;
        break;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        log::error("vellixctl", "poll: {}", std::strerror(errno));
        break;
      }
      if (fds[1].revents & POLLIN) take_signal();
      if (stop_requested_) break;
      if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        log::error("vellixctl", "reading standard input: {}", std::strerror(errno));
        eof_ = true;
        continue;
      }
      if (n == 0) {
        eof_ = true;
        if (skipping) buffer.clear();
        continue;
      }
      std::string_view got(chunk, static_cast<std::size_t>(n));
      if (skipping) {
        auto end = got.find('\n');
        if (end == std::string_view::npos) continue;
        skipping = false;
        got.remove_prefix(end + 1);
      }
      buffer.append(got);
      if (buffer.size() > kMaxLine && buffer.find('\n') == std::string::npos) {
        // Refused now, its remaining bytes dropped as they come.
        buffer.clear();
        skipping = true;
        if (!write_line(error_line(fmt::format("line longer than {} bytes", kMaxLine)))) return false;
      }
    }
    return true;
  }

  bool stop_requested() const { return stop_requested_; }

 private:
  // Answers one line; false when standard output is gone.
  bool answer(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine)
      return write_line(error_line(fmt::format("line longer than {} bytes", kMaxLine)));
    json_form::Value request;
    try {
      request = json_form::parse(line);
    } catch (const std::exception& e) {
      return write_line(error_line(fmt::format("not a JSON command line: {}", e.what())));
    }
    auto cmd = request.is_object() ? request.find("cmd") : request.end();
    if (!request.is_object() || cmd == request.end() || !cmd->is_string()) {
      return write_line(error_line("a command line is one JSON object {\"cmd\": NAME, \"args\": {...}}"));
    }
    json_form::Value args = json_form::Value::object();
    if (auto a = request.find("args"); a != request.end() && !a->is_null()) {
      if (!a->is_object()) return write_line(error_line("\"args\" must be a JSON object"));
      args = std::move(*a);
    }
    std::string name = cmd->get<std::string>();

    auto done = std::make_shared<std::promise<commands::CommandReply>>();
    std::future<commands::CommandReply> reply = done->get_future();
    bool known = dispatcher_.dispatch(name, std::move(args),
                                      [done](commands::CommandReply r) { done->set_value(std::move(r)); });
    if (!known) return write_line(error_line(fmt::format("Command {} not found", name)));
    while (reply.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      pollfd fd{signal_fd_, POLLIN, 0};
      if (::poll(&fd, 1, 0) > 0) take_signal();
    }
    commands::CommandReply r = reply.get();
    return write_line(r.ok ? ok_line(r.text) : error_line(r.text));
  }

  void take_signal() {
    signalfd_siginfo info{};
    if (::read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    if (stop_requested_) {
      // A second signal: no more waiting.
      std::fprintf(stderr, "vellixctl: stopped at once by signal %u\n", info.ssi_signo);
      ::_exit(128 + static_cast<int>(info.ssi_signo));
    }
    log::info("vellixctl", "signal {}: stopping", info.ssi_signo);
    stop_requested_ = true;
  }

  commands::Dispatcher& dispatcher_;
  int signal_fd_;
  bool stop_requested_ = false;
  bool eof_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_std_streams();
  ::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT are taken through a descriptor, by the main thread
  // alone: blocked here, before any thread starts, so every thread inherits
  // the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signal_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::fprintf(stderr, "vellixctl: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  cloud::http_global_init();

  std::optional<Usage> usage = parse_usage(argc, argv);
  if (!usage) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  log::init_from_env();
  // Every learner connection holds a descriptor; the server's connection cap
  // is sized from this limit.
  raise_open_file_limit();

  Runtime rt;
  auto shell = std::make_shared<commands::Shell>();
  commands::Dispatcher dispatcher(rt, shell);
  commands::register_core_commands(dispatcher);
  // open_external, save_text_file and print_window check their arguments as
  // in the window, then answer that they need it.
  desktop::register_shell_commands(dispatcher, desktop::windowless_services());

  SetupOptions options = program_setup_options(usage->data_dir, usage->port);
  auto offline = system_environment().get("VELLIX_TEST_OFFLINE_NETWORK");
  if (offline && *offline == "1") options.core.network = offline_network_env();
  try {
    setup_app(rt, shell, std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rt.stop();
    return 1;
  }

  Driver driver(dispatcher, signal_fd);
  const bool output_ok = driver.run();

  shutdown_app(rt, *shell);
  rt.stop();
  return output_ok ? 0 : 1;
}
