#pragma once
// Child processes: a program run with an argument vector (never through a
// shell), with a time limit, its standard output captured up to a size
// limit, and its exit status. Behind an interface so that tests can fake it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace vellix {

struct ProcessOptions {
  // After this the child's whole process group is killed and reaped.
  std::chrono::milliseconds timeout{10000};
  // Standard output beyond this many bytes is read and thrown away.
  std::size_t max_output = 1 << 20;
  // Also capture standard error (into the same buffer); otherwise it is
  // discarded.
  bool capture_stderr = false;
};

struct ProcessResult {
  std::string output;            // standard output, raw bytes
  bool truncated = false;        // output went past max_output
  bool timed_out = false;        // killed at the time limit
  std::optional<int> exit_code;  // set when the child exited by itself
  std::optional<int> signal;     // set when a signal ended it

  bool succeeded() const { return exit_code == 0; }
  // The output read as UTF-8 with invalid sequences replaced by U+FFFD.
  std::string text() const;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] (looked up in PATH when it holds no slash) with the rest of
  // argv as its arguments, blocking the calling thread until the child ends
  // or the time limit passes. Standard input is /dev/null. The child gets
  // default signal handling and a process group of its own. Throws Error
  // "run {program}: {reason}" when the program cannot be started; a child
  // that starts and fails is not an error (see ProcessResult).
  // Thread-safe; run it on a blocking thread, never on an async worker.
  virtual ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options = {}) = 0;
};

// posix_spawn-based runner.
ProcessRunner& system_process_runner();

}  // namespace vellix
