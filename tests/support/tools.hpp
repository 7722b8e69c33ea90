#pragma once
// Outside programs a test may call on (the tools scripts/setup installs).

#include <chrono>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace vellix::testing {

// Whether `program` is an executable file in a directory of PATH.
bool on_path(const std::string& program);

// Runs a tool (no shell), its standard error captured with its output.
ProcessResult run_tool(const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vellix::testing
