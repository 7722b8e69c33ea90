#pragma once
// Set-up: what the window (and the headless driver) does once before the
// first command. It chooses the data directory, starts the core and waits
// for it, logs the ready line, stores the started core in the shell so that
// commands pass the core gate, and launches the one-shot start-up task.
// And the shell's end: the stored core taken out and stopped in order.
//
// GTK-free; the window calls it from its set-up hook on the main thread,
// tools from their main thread. Never from an async worker (it blocks).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/environment.hpp"
#include "commands/shell.hpp"
#include "runtime/runtime.hpp"
#include "start/core_start.hpp"
#include "state/app.hpp"

namespace vellix {

inline constexpr char kBundleId[] = "com.tolvane.vellix.desktop";
inline constexpr char kProgramVersion[] = VELLIX_VERSION;  // "0.2.0"
inline constexpr std::uint16_t kBasePort = 8080;

// The per-user data directory: $XDG_DATA_HOME, else $HOME/.local/share
// (each used only when set to an absolute path), joined with the bundle
// identifier. None when neither gives a base.
std::optional<std::filesystem::path> user_data_dir(const Environment& env);

// A directory for this user alone under `temp_root`: "vellix-{uid}",
// created with mode 0700 when missing. An existing one is used only when it
// is a real directory (not a link) owned by this user and closed to
// everyone else; otherwise Error with the context "private data dir {path}"
// over the reason.
std::filesystem::path private_fallback_dir(const std::filesystem::path& temp_root);

// user_data_dir(env), else private_fallback_dir(the system's temporary
// directory). Throws as private_fallback_dir does.
std::filesystem::path resolve_data_dir(const Environment& env);

// The start-up task's two steps (program_setup_options fills both); an
// empty one is skipped, and the task says so at debug level.
struct StartupHooks {
  std::function<awaitable<void>(std::shared_ptr<App>)> probe_online;   // the online probe
  std::function<awaitable<void>(std::shared_ptr<App>)> auto_check_in;  // the automatic check-in rule
};

struct SetupOptions {
  // Core start's options; an empty data directory is resolved as above,
  // an empty version is the program's.
  CoreStartOptions core;
  StartupHooks startup;
};

// The program's start-up task: the online probe alone (sync::probe_cloud,
// not the probe_online command, which checks in by itself), then the
// automatic check-in rule (sync::auto_check_in): one check-in at most. A
// probe that a reset overtook (kSignedOutMeanwhile) is logged as a failure.
StartupHooks program_startup_hooks();

// The options the program itself starts with, shared by the window and
// vellixctl: this version, the real network environment, the system key
// store (or the keys file, as VELLIX_FILE_KEYS says), and the program's
// long-running parts: the timekeeper (core.start_timekeeper) and the
// start-up task's online probe and automatic check-in. An empty data
// directory is resolved by setup_app.
SetupOptions program_setup_options(std::filesystem::path data_dir = {}, std::uint16_t base_port = kBasePort);

// Runs the start-up task once, detached: the online probe, then the
// automatic check-in; their failures are logged at warning level and
// otherwise dropped.
void spawn_startup_task(Runtime& rt, std::shared_ptr<App> app, StartupHooks hooks);

// Set-up. On success the shell holds the started core (also returned), the
// ready line "Vellix Desktop {version} ready; local server {address:port}"
// is logged (target vellix_desktop_lib) and the start-up task runs. Any
// failure, of the data directory or of core start, throws Error "boot
// failed: {chain}" (every context text, outermost first, joined by ": ");
// nothing is stored then and nothing is left running.
StartedCore setup_app(Runtime& rt, std::shared_ptr<commands::Shell> shell, SetupOptions options);

// The shell's end: takes the stored core out of the shell (the gate then
// answers "The app is still starting.") and stops it in order
// (stop_core). The caller then ends the runtime. Does nothing when no core
// is stored.
void shutdown_app(Runtime& rt, commands::Shell& shell);

}  // namespace vellix
