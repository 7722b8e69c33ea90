/*
 * Looks a program up along PATH and runs outside tools for tests, each with a time limit and
 * standard error captured, through the system process runner.
 */
#include "support/tools.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace vellix::testing {

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (::access((dir / program).c_str(), X_OK) == 0) return true;
    // With no further colon the last directory has just been tried and the loop ends; an empty
    // entry, as between two colons, leaves dir empty, so the program is tried relative to the
    // current directory.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return false;
}

ProcessResult run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ProcessOptions opts;
  opts.timeout = limit;
  opts.capture_stderr = true;
  return system_process_runner().run(argv, opts);
}

}  // namespace vellix::testing
