// What every program of ours does first: closed standard streams re-opened
// on /dev/null, and the log's colour style (VELLIX_LOG_STYLE) as the headless
// driver shows it on standard error.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "base/log.hpp"
#include "base/std_streams.hpp"
#include "support/ctl_process.hpp"
#include "support/temp_dir.hpp"

namespace vellix {
namespace {

TEST(StdStreams, ClosedStreamsAreOpenedOnDevNullAndOpenOnesKept) {
  struct stat null_st {};
  ASSERT_EQ(::stat("/dev/null", &null_st), 0);
  // In a child, so the test program's own streams stay as they are: stdin
  // and stderr closed, stdout a pipe that must be kept.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(0);
    ::close(2);
    reopen_closed_std_streams();
    struct stat st[3]{};
    bool ok = ::fstat(0, &st[0]) == 0 && ::fstat(1, &st[1]) == 0 && ::fstat(2, &st[2]) == 0;
    ok = ok && st[0].st_rdev == null_st.st_rdev && S_ISCHR(st[0].st_mode);
    ok = ok && st[2].st_rdev == null_st.st_rdev && S_ISCHR(st[2].st_mode);
    ok = ok && S_ISFIFO(st[1].st_mode);
    ok = ok && (::fcntl(0, F_GETFL) & O_ACCMODE) == O_RDONLY && (::fcntl(2, F_GETFL) & O_ACCMODE) == O_WRONLY;
    // The next file opened gets a descriptor above the standard three.
    int next = ::open("/dev/null", O_RDONLY);
    ::_exit(ok && next > 2 ? 0 : 1);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(LogStyle, OnlyTheExactWordsForceOrStopColour) {
  using log::Style;
  struct Case {
    std::optional<std::string_view> text;
    Style style;
  };
  for (const Case& c :
       {Case{"always", Style::always}, Case{"never", Style::never}, Case{std::nullopt, Style::automatic},
        Case{"", Style::automatic}, Case{"auto", Style::automatic}, Case{"Always", Style::automatic},
        Case{" never", Style::automatic}}) {
    EXPECT_EQ(log::parse_style(c.text), c.style) << (c.text ? *c.text : "(unset)");
  }
  EXPECT_TRUE(log::use_colour(Style::always, false));
  EXPECT_FALSE(log::use_colour(Style::never, true));
  EXPECT_TRUE(log::use_colour(Style::automatic, true));
  EXPECT_FALSE(log::use_colour(Style::automatic, false));
}

// The driver's standard error is a file here, never a terminal.
std::string ready_stderr(std::vector<std::string> extra_env) {
  testing::TempDir dir;
  testing::CtlProcess::Options o{.program = VELLIX_CTL_PROGRAM, .data_dir = dir.path()};
  o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
  testing::CtlProcess ctl(o);
  EXPECT_TRUE(ctl.wait_ready()) << ctl.stderr_text();
  ctl.close_input();
  EXPECT_EQ(ctl.wait(), 0);
  return ctl.stderr_text();
}

TEST(LogStyle, TheDriverColoursLevelNamesOnlyWhenAskedOffATerminal) {
  const std::string green_info = "\x1b[32mINFO\x1b[0m  vellix_desktop_lib: Vellix Desktop 0.2.0 ready";
  const std::string plain_info = "INFO  vellix_desktop_lib: Vellix Desktop 0.2.0 ready";

  std::string coloured = ready_stderr({"VELLIX_LOG_STYLE=always"});
  EXPECT_NE(coloured.find(green_info), std::string::npos) << coloured;

  for (const char* style : {"VELLIX_LOG_STYLE=never", "VELLIX_LOG_STYLE=auto"}) {
    std::string plain = ready_stderr({style});
    EXPECT_NE(plain.find(plain_info), std::string::npos) << style << "\n" << plain;
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << style << "\n" << plain;
  }
}

}  // namespace
}  // namespace vellix
