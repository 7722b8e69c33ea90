/*
 * Runs the driver as a child process for tests. Its standard input and output are pipes, and its
 * standard error goes to a unique temporary log file. Tests write JSON lines with `send_line` or
 * `command` and read replies with `read_line`. `wait_ready` watches the log for the ready line.
 * Every wait polls with a deadline and caches the exit status, and the destructor kills and reaps
 * a child that is still running.
 */
#include "support/ctl_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

extern char** environ;

namespace vellix::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamps a passed deadline to 0 so `poll` returns at once; a negative timeout would make `poll`
// wait with no limit.
int remaining_ms(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

CtlProcess::CtlProcess(Options o) {
  // A name made by mkstemps: tests in PID namespaces of their own all run
  // as process 1 and share /tmp, so a name from the process id would let
  // one test's driver log overwrite (and its end remove) another's.
  std::string log_name = (std::filesystem::temp_directory_path() / "vellixctl-XXXXXX.log").string();
  // The suffix length 4 keeps ".log" fixed while the X's are replaced.
  int log_fd = ::mkstemps(log_name.data(), 4);
  // If no log file can be made, nothing is spawned and the descriptors stay unset.
  if (log_fd < 0) return;
  ::close(log_fd);
  stderr_path_ = log_name;

  std::vector<std::string> argv = {o.program};
  // Explicit `args` replace the data-dir and port flags entirely, which is how malformed command
  // lines are passed.
  if (o.args) {
    argv.insert(argv.end(), o.args->begin(), o.args->end());
  } else {
    argv.push_back("--data-dir");
    argv.push_back(o.data_dir.string());
    if (o.port) {
      argv.push_back("--port");
      argv.push_back(std::to_string(*o.port));
    }
  }
  // The child's environment is the parent's, with `o.env` entries overriding by name. An entry
  // without '=' sets that name to an empty value, and the map leaves one entry per name.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
  }
  for (const std::string& kv : o.env) {
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  std::vector<std::string> envs;
  for (auto& [k, v] : vars) envs.push_back(k + "=" + v);

  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own input, closing the input here would never give it end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The child opens the log itself, truncating it, as its standard error.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args, env;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envs) env.push_back(e.data());
  env.push_back(nullptr);
  // `posix_spawn` takes `args[0]` as a path without searching PATH. On failure `pid_` is -1, which
  // makes `wait` and `signal` do nothing.
  if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  // A reply is never waited for by a write that blocks: lines are short,
  // and a process that died makes the write fail (SIGPIPE ignored below).
  ::signal(SIGPIPE, SIG_IGN);
}

CtlProcess::~CtlProcess() {
  // A cached status means the child was already reaped. Otherwise it is killed and reaped here so
  // it does not outlive the test.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  std::error_code ignored;
  std::filesystem::remove(stderr_path_, ignored);
}

// Checks the log every 5 ms. After an exit it checks the log once more, because the ready line may
// have been written before the process ended.
bool CtlProcess::wait_ready(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (stderr_text().find(" ready; local server ") != std::string::npos) return true;
    if (status_) return false;
    int st = 0;
    if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A normal exit gives its exit code, and death by a signal gives 128 plus the signal number.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return stderr_text().find(" ready; local server ") != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Loops because a pipe write may be partial, and retries on EINTR. A closed or broken pipe returns
// false, and it fails with EPIPE rather than raising a signal, because SIGPIPE is ignored.
bool CtlProcess::send_line(std::string_view line) {
  if (in_ < 0) return false;
  std::string data(line);
  data += '\n';
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Output is buffered in `pending_` across calls, so several replies read together are handed out
// one per call. A timeout, end of file or read error returns nothing and leaves any partial line
// in `pending_`.
std::optional<std::string> CtlProcess::read_line(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (true) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// `args_json` is pasted in unchecked, and an empty string leaves out the "args" key altogether.
std::optional<std::string> CtlProcess::command(std::string_view name, std::string_view args_json) {
  std::string line = "{\"cmd\":\"" + std::string(name) + "\"";
  if (!args_json.empty()) line += ",\"args\":" + std::string(args_json);
  line += "}";
  if (!send_line(line)) return std::nullopt;
  return read_line();
}

// Closing the write end is what gives the driver end of file on its input.
void CtlProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void CtlProcess::signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// Returns the cached status when there is one, and nothing when no child was spawned or the limit
// passes first.
std::optional<int> CtlProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto end = Clock::now() + limit;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reads the whole log on each call, so the text grows as the driver keeps writing.
std::string CtlProcess::stderr_text() const {
  std::ifstream in(stderr_path_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads until end of file, an error or the limit, then returns everything buffered, including a
// final line without its newline, and leaves `pending_` empty.
std::string CtlProcess::rest_of_output(std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (out_ >= 0) {
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(end)) <= 0) break;
    char buf[65536];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return std::exchange(pending_, {});
}

}  // namespace vellix::testing
