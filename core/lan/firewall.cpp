/*
 * Provides the platform firewalls and the running executable's path. The Linux firewall reports
 * success without doing anything. The macOS firewall runs socketfilterfw through the injected
 * runner and reports ok only when that run succeeds; timeouts and exceptions are only logged. The
 * path comes from _NSGetExecutablePath on macOS and /proc/self/exe elsewhere.
 */
#include "lan/firewall.hpp"

#include <filesystem>
#include <system_error>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <vector>
#endif

namespace vellix::lan {

namespace {
constexpr std::chrono::seconds kToolTimeout{10};
}

FirewallStatus NoApplicationFirewall::allow_incoming() {
  return FirewallStatus{"No application firewall to register with on Linux.", std::nullopt, true};
}

FirewallStatus MacApplicationFirewall::allow_incoming() {
  // Starts as the not-ok prompt message, and only a successful run replaces it, so every failure
  // path returns this.
  FirewallStatus status{"macOS firewall: allow incoming connections for this app if prompted.", std::nullopt,
                        false};
  try {
    ProcessOptions opts;
    opts.timeout = kToolTimeout;
    opts.max_output = 64 * 1024;
    auto r = runner_.run({"/usr/libexec/ApplicationFirewall/socketfilterfw", "--add", executable_}, opts);
    if (r.timed_out) log::debug("vellix_core", "socketfilterfw timed out");
    if (r.succeeded()) {
      status.ok = true;
      status.message = "Registered with the macOS application firewall.";
    }
  } catch (const std::exception& e) {
    log::debug("vellix_core", "socketfilterfw: {}", error_chain(e));
  }
  return status;
}

std::optional<std::string> current_executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  // A null buffer makes the call fail but store the needed size; the extra zeroed byte keeps the
  // text terminated.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  return utf8_lossy(std::string_view(buf.data()));
#else
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return utf8_lossy(p.native());
#endif
}

}  // namespace vellix::lan
