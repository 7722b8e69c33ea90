/*
 * Turns a data directory into a running program and back: setup_app picks the directory when none
 * is given, starts the core, hands it to the shell and launches a detached start-up task, while
 * shutdown_app takes the core back out of the shell and stops it. user_data_dir and
 * private_fallback_dir feed resolve_data_dir. The timekeeper reaches core start through
 * start_timekeeper_task, wrapped as a CoreTask so that stop_core can end it. The start-up task
 * awaits the online probe and then the automatic check-in, each in its own try, so a failing probe
 * still lets the check-in run.
 */
#include "start/setup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/error.hpp"
#include "base/log.hpp"
#include "exam/timekeeper.hpp"
#include "lan/network_env.hpp"
#include "sync/auto_check_in.hpp"
#include "sync/online_probe.hpp"

namespace vellix {

namespace fs = std::filesystem;

namespace {

constexpr char kTarget[] = "vellix_desktop_lib";

// The timekeeper as a task of the core, ended by the core's stop.
class TimekeeperTask final : public CoreTask {
 public:
  explicit TimekeeperTask(exam::Timekeeper keeper) : keeper_(std::move(keeper)) {}
  // Forwards to the keeper's own stop; the core's stop awaits the returned awaitable before it
  // stops the learner server.
  awaitable<void> stop() override { return keeper_.stop(); }

 private:
  exam::Timekeeper keeper_;
};

// Fits the StartTimekeeper signature; the keeper runs on the runtime's executor and owns its share
// of the App.
std::shared_ptr<CoreTask> start_timekeeper_task(Runtime& rt, std::shared_ptr<App> app) {
  return std::make_shared<TimekeeperTask>(exam::Timekeeper::start(rt.executor(), std::move(app)));
}

// An unset, empty or relative value gives none, so HOME=home/me is skipped rather than resolved
// against the working directory.
std::optional<fs::path> absolute_var(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// The reason becomes the cause under the context, so error_chain reads e.g. "private data dir
// /tmp/vellix-1000: not a directory".
Error private_dir_error(const fs::path& dir, std::string reason) {
  return Error::with_context("private data dir " + dir.string(),
                             std::make_exception_ptr(Error(std::move(reason))));
}

// Only std::exception is caught and logged; a missing hook is reported at debug level and skipped.
awaitable<void> run_startup_task(std::shared_ptr<App> app, StartupHooks hooks) {
  if (hooks.probe_online) {
    try {
      co_await hooks.probe_online(app);
    } catch (const std::exception& e) {
      log::warn(kTarget, "online probe: {}", error_chain(e));
    }
  } else {
    log::debug(kTarget, "start-up task: no online probe in this build");
  }
  if (hooks.auto_check_in) {
    try {
      co_await hooks.auto_check_in(app);
    } catch (const std::exception& e) {
      log::warn(kTarget, "automatic check-in: {}", error_chain(e));
    }
  } else {
    log::debug(kTarget, "start-up task: no automatic check-in in this build");
  }
}

}  // namespace

std::optional<fs::path> user_data_dir(const Environment& env) {
  // XDG_DATA_HOME wins; HOME is used only when XDG_DATA_HOME is unset, empty or relative.
  if (auto xdg = absolute_var(env, "XDG_DATA_HOME")) return *xdg / kBundleId;
  if (auto home = absolute_var(env, "HOME")) return *home / ".local" / "share" / kBundleId;
  return std::nullopt;
}

fs::path private_fallback_dir(const fs::path& temp_root) {
  const uid_t uid = ::getuid();
  const fs::path dir = temp_root / ("vellix-" + std::to_string(uid));
  // EEXIST is tolerated so that a directory already present is still accepted, but only after the
  // checks below; the process umask can only narrow the 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw private_dir_error(dir, std::system_category().message(errno));
  }
  // Whatever is there now, made by us a moment ago or found, is checked
  // without following a link.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) throw private_dir_error(dir, std::system_category().message(errno));
  if (!S_ISDIR(st.st_mode)) throw private_dir_error(dir, "not a directory");
  // lstat reports a link as itself, so a link planted under the name fails S_ISDIR instead of
  // being followed to a directory elsewhere.
  if (st.st_uid != uid)
    throw private_dir_error(dir, fmt::format("owned by another user (uid {})", st.st_uid));
  // Any group or other bit refuses the directory: a mode of 0755 gives "open to other users (mode
  // 0755)".
  if ((st.st_mode & 0077) != 0) {
    throw private_dir_error(dir, fmt::format("open to other users (mode {:04o})", st.st_mode & 07777));
  }
  return dir;
}

fs::path resolve_data_dir(const Environment& env) {
  if (auto dir = user_data_dir(env)) return *dir;
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // When the system cannot name a temporary directory, /tmp is used.
  if (ec) temp = "/tmp";
  return private_fallback_dir(temp);
}

StartupHooks program_startup_hooks() {
  StartupHooks hooks;
  hooks.probe_online = [](std::shared_ptr<App> app) -> awaitable<void> {
    co_await sync::probe_cloud(std::move(app));
  };
  hooks.auto_check_in = [](std::shared_ptr<App> app) -> awaitable<void> {
    co_await sync::auto_check_in(std::move(app));
  };
  return hooks;
}

// Members not set here keep their defaults: null environment, keychain and machine make core start
// use the system ones.
SetupOptions program_setup_options(fs::path data_dir, std::uint16_t base_port) {
  SetupOptions o;
  o.core.data_dir = std::move(data_dir);
  o.core.version = kProgramVersion;
  o.core.base_port = base_port;
  o.core.network = lan::real_network_env();
  o.core.start_timekeeper = start_timekeeper_task;
  o.startup = program_startup_hooks();
  return o;
}

void spawn_startup_task(Runtime& rt, std::shared_ptr<App> app, StartupHooks hooks) {
  rt.spawn(run_startup_task(std::move(app), std::move(hooks)), kTarget);
}

StartedCore setup_app(Runtime& rt, std::shared_ptr<commands::Shell> shell, SetupOptions options) {
  StartedCore core;
  try {
    // Resolved inside the try, so a refused fallback directory also comes out as "boot failed:
    // ...".
    if (options.core.data_dir.empty()) options.core.data_dir = resolve_data_dir(system_environment());
    if (options.core.version.empty()) options.core.version = kProgramVersion;
    core = core_start(rt, std::move(options.core));
  } catch (const std::exception& e) {
    throw Error("boot failed: " + error_chain(e));
  }
  log::info(kTarget, "Vellix Desktop {} ready; local server {}:{}", core.app->version,
            core.addr.address().to_string(), core.addr.port());
  // The shell receives the core only after core_start returned, so commands never see a
  // half-started core.
  rt.block_on(shell->store_started_core(core));

  // Spawned after the shell holds the core; setup_app returns without waiting for the task.
  spawn_startup_task(rt, core.app, std::move(options.startup));
  return core;
}

void shutdown_app(Runtime& rt, commands::Shell& shell) {
  // Taking the core out leaves the shell empty, so a second call finds none and returns at once.
  std::optional<StartedCore> core = rt.block_on(shell.take_started_core());
  if (!core) return;
  stop_core(rt, *core);
}

}  // namespace vellix
