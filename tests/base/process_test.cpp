#include "base/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>

#include "base/error.hpp"
#include "base/host_name.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix {
namespace {

// Whether the process exists and is not a zombie waiting for its new parent.
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

ProcessOptions within(std::chrono::milliseconds limit) {
  ProcessOptions o;
  o.timeout = limit;
  return o;
}

TEST(ProcessTest, PassesArgumentsVerbatimAndReportsOutputAndExitStatus) {
  auto& run = system_process_runner();
  // No shell between us and the program: quotes, "$", "*" and ";" arrive as they are.
  auto r = run.run({"printf", "%s|", "a b", "$HOME", "*", "x;y", ""}, within(std::chrono::seconds(20)));
  EXPECT_EQ(r.output, "a b|$HOME|*|x;y||");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);

  r = run.run({"sh", "-c", "printf out; printf err >&2; exit 3"}, within(std::chrono::seconds(20)));
  EXPECT_EQ(r.output, "out");  // standard error is discarded
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_FALSE(r.succeeded());

  ProcessOptions both = within(std::chrono::seconds(20));
  both.capture_stderr = true;
  r = run.run({"sh", "-c", "printf out; printf err >&2"}, both);
  EXPECT_EQ(r.output, "outerr");

  // Standard input is empty, so a reader ends at once.
  r = run.run({"cat"}, within(std::chrono::seconds(20)));
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessTest, AMissingProgramIsAnError) {
  try {
    system_process_runner().run({"vellix-no-such-program"});
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "run vellix-no-such-program: No such file or directory");
  }
  EXPECT_THROW(system_process_runner().run({}), Error);
}

TEST(ProcessTest, TimeOutKillsTheChildAndWhatItStarted) {
  // The shell starts a background sleep that also holds the output pipe;
  // both must go at the time limit.
  auto r = system_process_runner().run({"sh", "-c", "sleep 60 & echo $!; sleep 60"},
                                       within(std::chrono::seconds(2)));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.exit_code.has_value());
  int pid = std::atoi(r.output.c_str());
  ASSERT_GT(pid, 1) << r.output;
  EXPECT_TRUE(testing::eventually([&] { return !running(pid); })) << "the background sleep still runs";
}

TEST(ProcessTest, AChildThatExitsIsNotHeldUpByAnOffspringKeepingThePipe) {
  // The child prints the background process's pid and exits; the pipe stays
  // open in that process. The run must end with the child, not at the limit.
  auto r = system_process_runner().run({"sh", "-c", "sleep 60 & echo $!"}, within(std::chrono::seconds(30)));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  int pid = std::atoi(r.output.c_str());
  ASSERT_GT(pid, 1);
  ::kill(pid, SIGKILL);  // ours: end it
}

TEST(ProcessTest, OutputBeyondTheLimitIsDrainedAndDropped) {
  ProcessOptions o = within(std::chrono::seconds(20));
  o.max_output = 1000;
  // 1 MiB: far more than a pipe holds, so the child would block if the rest
  // were not read.
  auto r = system_process_runner().run({"head", "-c", "1048576", "/dev/zero"}, o);
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ProcessTest, LossyUtf8ReplacesEachBadSequenceOnce) {
  struct Case {
    std::string in, out;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC3", R},  // truncated at the end
      {"\xE2\x82"
       "x",
       R + "x"},                            // one replacement for the partial sequence
      {"\xED\xA0\x80", R + R + R},          // surrogate: lead then two stray bytes
      {"\xC0\xAF", R + R},                  // overlong
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\x80\x80", R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

class FakeRunner final : public ProcessRunner {
 public:
  std::optional<std::string> output;  // none: the program cannot be started
  std::vector<std::vector<std::string>> calls;
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions&) override {
    calls.push_back(argv);
    if (!output) throw Error("run hostname: No such file or directory");
    ProcessResult r;
    r.output = *output;
    r.exit_code = 1;  // the exit status does not matter
    return r;
  }
};

TEST(HostNameTest, FollowsComputernameThenHostnameThenTheCommand) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    std::optional<std::string> command_output;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"COMPUTERNAME wins, even empty", {{"COMPUTERNAME", ""}, {"HOSTNAME", "h"}}, "cmd", ""},
      {"HOSTNAME next", {{"HOSTNAME", "lab-04"}}, "cmd", "lab-04"},
      {"invalid text counts as unset", {{"COMPUTERNAME", "bad\xFF"}, {"HOSTNAME", "ok"}}, "cmd", "ok"},
      {"the command, trimmed", {}, std::string(" box-7.local\n"), "box-7.local"},
      {"invalid bytes replaced", {}, std::string("pc\xFF\n"), "pc\xEF\xBF\xBD"},
      {"blank output gives none", {}, std::string(" \n"), std::nullopt},
      {"no command gives none", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeRunner runner;
    runner.output = c.command_output;
    EXPECT_EQ(host_name(MapEnvironment(c.env), runner), c.want) << c.name;
  }
  FakeRunner runner;
  runner.output = "x";
  host_name(MapEnvironment(), runner);
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], std::vector<std::string>{"hostname"});
}

TEST(HostNameTest, RealHostnameCommandMatchesTheKernelsName) {
  char buf[HOST_NAME_MAX + 1] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf), 0);
  EXPECT_EQ(host_name(MapEnvironment(), system_process_runner()), std::string(buf));
}

}  // namespace
}  // namespace vellix
