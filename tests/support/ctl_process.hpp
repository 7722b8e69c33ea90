#pragma once
// The headless driver (vellixctl) run as a separate process by a test: its
// standard input and output through pipes, its standard error into a file,
// every wait bounded. A test writes command lines and reads one reply line
// per command:
//
//   CtlProcess ctl({.program = VELLIX_CTL_PROGRAM, .data_dir = dir.path()});
//   ASSERT_TRUE(ctl.wait_ready());
//   auto reply = ctl.command("exam_catalogue");          // {"ok": ...}
//   auto other = ctl.command("exam_goto", R"({"sessionId":"s","index":2})");
//   ctl.close_input();
//   EXPECT_EQ(ctl.wait(), 0);
//
// The process is killed (SIGKILL) and reaped when the object goes, if it
// still runs then.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_form.hpp"

namespace vellix::testing {

class CtlProcess {
 public:
  struct Options {
    std::string program;  // path of vellixctl
    std::filesystem::path data_dir;
    // --port; 0 lets the system choose a free port. None: no --port.
    std::optional<unsigned> port = 0;
    // Replaces the argument list when set (usage tests).
    std::optional<std::vector<std::string>> args;
    // Added to the test's own environment ("NAME=value"); by default the
    // keys file and the offline network environment for tests.
    std::vector<std::string> env = {"VELLIX_FILE_KEYS=1", "VELLIX_TEST_OFFLINE_NETWORK=1"};
  };

  explicit CtlProcess(Options options);
  ~CtlProcess();
  CtlProcess(const CtlProcess&) = delete;
  CtlProcess& operator=(const CtlProcess&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits until standard error shows the ready line (or the process ends).
  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Writes one line (a newline is added). False when the pipe is closed.
  bool send_line(std::string_view line);
  // The next line of standard output without its newline; none when none
  // came within `limit` or output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Sends {"cmd": name, "args": args} (args left out when empty) and reads
  // the reply line.
  std::optional<std::string> command(std::string_view name, std::string_view args_json = {});

  // Ends standard input.
  void close_input();
  void signal(int sig);
  // Waits for the process to end: its exit status, 128 + the signal that
  // ended it, or none when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // What it wrote to standard error so far.
  std::string stderr_text() const;
  // The rest of standard output up to its end (after wait()).
  std::string rest_of_output(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // its standard input
  int out_ = -1;  // its standard output
  std::filesystem::path stderr_path_;
  std::string pending_;  // output read past the last line handed out
  std::optional<int> status_;
};

// The "ok" member of a reply line, parsed; a test failure for an error
// reply or none.
inline json_form::Value ok_of(const std::optional<std::string>& reply) {
  EXPECT_TRUE(reply);
  if (!reply) return {};
  auto parsed = json_form::parse(*reply);
  EXPECT_TRUE(parsed.contains("ok")) << *reply;
  return parsed.contains("ok") ? parsed["ok"] : json_form::Value();
}

}  // namespace vellix::testing
