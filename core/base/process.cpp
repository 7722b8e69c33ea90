/*
 * Runs a program as a child process and collects its standard output, exit status and ending
 * signal. `PosixRunner::run` creates a close-on-exec pipe and starts the child with
 * `posix_spawnp`. The child's standard input is /dev/null, its standard output goes to the pipe's
 * write end, and its standard error goes either there too or to /dev/null. The child starts in a
 * new process group with default signal dispositions. The parent reads the pipe until end of file,
 * the deadline, or the moment it reaps the child, then reaps the child or kills its group.
 * `system_process_runner` hands out one static runner that keeps no state between calls.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

// Passed to `posix_spawnp` so that the child inherits the caller's current environment.
extern char** environ;

namespace vellix {
namespace {

using Steady = std::chrono::steady_clock;

std::string errno_text(int e) { return std::strerror(e); }

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  // The destructor tears the two objects down in reverse order of set-up. Copying is deleted
  // because two copies would destroy the same objects twice.
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Stores the end of a reaped child in `r`.
void note_status(int status, ProcessResult& r) {
  // At most one of the two fields gets set here, and a status that is neither an exit nor a signal
  // leaves both empty.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

// waitpid that retries on EINTR. Gives the pid, 0 (still running) or -1.
pid_t wait_for(pid_t pid, int& status, int flags) {
  for (;;) {
    pid_t got = ::waitpid(pid, &status, flags);
    // Gives back any result other than an EINTR failure, with errno intact for the caller.
    if (got >= 0 || errno != EINTR) return got;
  }
}

class PosixRunner final : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override {
    if (argv.empty() || argv[0].empty()) throw Error("run: no program given");
    const std::string& program = argv[0];

    int fds[2];
    // O_CLOEXEC keeps the pipe's own descriptors out of the child; the child's standard output and
    // standard error are separate copies made by dup2 in the spawned child, so only those survive
    // the exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error::format("run {}: {}", program, errno_text(errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    // File actions run in order in the child: standard input is opened on /dev/null first, then
    // the pipe is copied onto descriptor 1.
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 1);
    if (options.capture_stderr) {
      posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), 2);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The program ignores SIGPIPE and may block signals on its threads; the
    // child starts with the defaults.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
      sigaddset(&defaults, s);
    }
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &mask);
    // Group id 0 makes the child lead a new group whose id equals its pid, which lets `kill(-pid,
    // ...)` further down reach whatever the child starts too.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    // `posix_spawnp` returns its error number instead of setting errno, hence `errno_text(rc)`.
    int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ);
    if (rc != 0) throw Error::format("run {}: {}", program, errno_text(rc));
    // The parent drops its write end so that read gives end of file once the child and its
    // descendants close theirs; otherwise reading would only stop at the deadline.
    write_end.reset();

    ProcessResult result;
    const auto deadline = Steady::now() + options.timeout;
    bool reaped = false;
    int status = 0;
    char buf[8192];

    // Reads what is there; gives false at end of file or on a read error.
    auto read_some = [&]() -> bool {
      for (;;) {
        ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n > 0) {
          // Reading continues even with no room left, which keeps draining the pipe so the child
          // never blocks on a full pipe. For example, with max_output 10, 8 bytes held and 5 just
          // read, room is 2 and take is 2, so 3 bytes are dropped and truncated is set.
          std::size_t room = options.max_output - std::min(options.max_output, result.output.size());
          std::size_t take = std::min(room, static_cast<std::size_t>(n));
          result.output.append(buf, take);
          if (take < static_cast<std::size_t>(n)) result.truncated = true;
          return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
    };

    bool open = true;
    while (open) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      // Less than one millisecond left truncates to 0 and ends the reading.
      if (left.count() <= 0) break;
      // Wake up now and then to notice a child that exited while something
      // it started still holds the pipe open.
      pollfd p{read_end.get(), POLLIN, 0};
      // The wait is capped at 50 ms, or at the time left when that is shorter.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
      // A poll failure stops reading; the child is still reaped or killed by the loop below.
      if (ready < 0 && errno != EINTR) break;
      if (ready > 0) {
        // A hang-up also reports as ready; `read_some` then returns false at end of file and the
        // loop ends.
        open = read_some();
        continue;
      }
      if (!reaped && wait_for(pid, status, WNOHANG) == pid) {
        reaped = true;
        note_status(status, result);
        // Take what is already buffered, then stop listening.
        while (::poll(&p, 1, 0) > 0 && read_some()) {
        }
        // Reading stops here even if a descendant still holds the pipe open.
        open = false;
      }
    }

    // Reached after end of file or the deadline with the child unreaped; the child is checked
    // every 5 ms until it is reaped or the deadline passes.
    while (!reaped) {
      pid_t got = wait_for(pid, status, WNOHANG);
      if (got == pid) {
        reaped = true;
        note_status(status, result);
        break;
      }
      if (got < 0) break;  // not our child any more (SIGCHLD ignored elsewhere)
      if (Steady::now() >= deadline) {
        result.timed_out = true;
        ::kill(-pid, SIGKILL);
        if (wait_for(pid, status, 0) == pid) note_status(status, result);
        // A timed-out run never reports an exit code, so `succeeded()` is false even if the child
        // exited just before the kill.
        result.exit_code.reset();
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return result;
  }
};

}  // namespace

std::string ProcessResult::text() const { return utf8_lossy(output); }

// A function-local static is built once, even with concurrent first calls, and `run` keeps all its
// state in locals.
ProcessRunner& system_process_runner() {
  static PosixRunner instance;
  return instance;
}


}  // namespace vellix
