/*
 * Tries the two environment variables in order, then the hostname command, and returns the first
 * usable value.
 */
#include "base/host_name.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace vellix {

std::optional<std::string> host_name(const Environment& env, ProcessRunner& runner) {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    auto v = env.get(name);
    // A value that is not valid UTF-8 is skipped, not cleaned, and the next source is tried.
    if (v && is_valid_utf8(*v)) return v;
  }
  try {
    ProcessOptions opts;
    opts.timeout = std::chrono::seconds(5);
    opts.max_output = 64 * 1024;
    auto r = runner.run({"hostname"}, opts);
    std::string text(trim_unicode(r.text()));
    if (!text.empty()) return text;
  } catch (const std::exception& e) {
    // Any exception from running the command is only logged at debug, so the lookup ends in none.
    log::debug("vellix_core", "hostname: {}", error_chain(e));
  }
  return std::nullopt;
}

}  // namespace vellix
