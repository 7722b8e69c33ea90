/*
 * Produces a string that names this computer. machine_identifier tries the platform id first, then
 * the host name, then a fixed text. On macOS the platform id comes from running ioreg through the
 * injected runner and scanning its output with parse_ioreg_platform_uuid. Elsewhere
 * read_machine_id reads the listed files in order and takes the first that holds 32 lower-case hex
 * digits.
 */
#include "crypto/machine_identity.hpp"

#include <fstream>
#include <sstream>

#include "base/host_name.hpp"

namespace vellix::crypto {

std::optional<std::string> parse_ioreg_platform_uuid(std::string_view output) {
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // When no newline is left, the rest is taken as the last line and output becomes empty, so the
    // loop ends after it.
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    // Fields between double quotes: the fourth lies between the third and
    // the fourth quote (or runs to the end of the line after the third).
    std::size_t pos = 0;
    int quotes = 0;
    // Worked example: for the line "IOPlatformUUID" = "AB-12", the loop stops after the third
    // quote with pos just past it. The value then runs to the fourth quote, giving AB-12.
    while (quotes < 3 && (pos = line.find('"', pos)) != std::string_view::npos) {
      ++quotes;
      ++pos;
    }
    if (quotes < 3) continue;
    auto close = line.find('"', pos);
    return std::string(
        line.substr(pos, close == std::string_view::npos ? std::string_view::npos : close - pos));
  }
  return std::nullopt;
}

std::optional<std::string> read_machine_id(const std::vector<std::filesystem::path>& files) {
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    auto first = text.find_first_not_of(" \t\r\n");
    auto last = text.find_last_not_of(" \t\r\n");
    // An empty or all-white-space file is skipped. Past this check `last` is also valid, because
    // at least one character was found.
    if (first == std::string::npos) continue;
    text = text.substr(first, last - first + 1);
    bool ok = text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (ok) return text;
  }
  return std::nullopt;
}

std::optional<std::string> SystemMachineIdentity::platform_id() {
#ifdef __APPLE__
  try {
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(10);
    auto r = runner_.run({"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}, opts);
    return parse_ioreg_platform_uuid(r.text());
  } catch (const std::exception&) {
    return std::nullopt;
  }
#else
  return read_machine_id({"/etc/machine-id", "/var/lib/dbus/machine-id"});
#endif
}

std::optional<std::string> SystemMachineIdentity::host_name() { return vellix::host_name(env_, runner_); }

std::string machine_identifier(MachineIdentity& machine) {
  if (auto id = machine.platform_id()) return *id;
  if (auto name = machine.host_name()) return *name;
  return "unknown-machine";
}

}  // namespace vellix::crypto
