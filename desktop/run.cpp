#include "run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <memory>
#include <optional>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "commands/dispatcher.hpp"
#include "commands/shell.hpp"
#include "gtk_services.hpp"
#include "runtime/runtime.hpp"
#include "shell_commands.hpp"
#include "start/setup.hpp"
#include "window.hpp"
#if VELLIX_WINDOW_TEST_HOOK
#include "window_test_hook.hpp"
#endif

namespace vellix::desktop {

namespace {

constexpr char kTarget[] = "vellix_desktop_lib";

// Work queued for the main loop after it has ended (replies of commands
// still running at the close) is run now, so nothing of the window is left
// for later; each finds the window closed and drops its reply. Bounded: the
// web view may keep adding sources of its own.
void drain_main_context() {
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace

void run() {
  // The application id names the window's class, its desktop entry and its
  // icon.
  g_set_prgname(kBundleId);
  if (!gtk_init_check(nullptr, nullptr)) {
    throw Error("cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY names one that answers)");
  }

  Runtime rt;
  auto shell = std::make_shared<commands::Shell>();
  commands::Dispatcher dispatcher(rt, shell);
  gtk_window_set_default_icon_name(kBundleId);
  commands::register_core_commands(dispatcher);

#if VELLIX_WINDOW_TEST_HOOK
  // The test build only: the window test hook, when VELLIX_WINDOW_TEST asks.
  std::optional<std::filesystem::path> test_dir = window_test_dir(system_environment());
  std::unique_ptr<WindowTestHook> hook;
#else
  // The installed program has no test hook: nothing outside it can run a
  // script in its window.
  struct NoHook {
    void record_link(const std::string&) const {}
    void attach(std::uint16_t) const {}
    ShellServices services() const { return {}; }
  };
  std::unique_ptr<NoHook> hook;
#endif
  Window window(dispatcher, [&hook](const std::string& url) {
    if (hook) {
      hook->record_link(url);
      return;
    }
    try {
      launch_default_handler(url);
    } catch (const std::exception& e) {
      log::warn(kTarget, "opening {}: {}", url, e.what());
    }
  });
#if VELLIX_WINDOW_TEST_HOOK
  if (test_dir) hook = std::make_unique<WindowTestHook>(*test_dir, window);
#endif
  register_shell_commands(dispatcher, hook ? hook->services() : gtk_services(window));

  StartedCore core;
  try {
    core = setup_app(rt, shell, program_setup_options());
  } catch (...) {
    window.destroy();
    drain_main_context();
    rt.stop();
    throw;
  }
  if (hook) hook->attach(core.addr.port());

  // SIGINT and SIGTERM close the window as a user would: an open dialog is
  // answered "cancel" first, and the core's ordered stop below still runs.
  auto close_window = +[](gpointer data) -> gboolean {
    static_cast<Window*>(data)->request_close();
    return G_SOURCE_CONTINUE;
  };
  const guint int_source = g_unix_signal_add(SIGINT, close_window, &window);
  const guint term_source = g_unix_signal_add(SIGTERM, close_window, &window);

  window.show_start_page();
  gtk_main();
  g_source_remove(int_source);
  g_source_remove(term_source);

  // The window is gone: the bridge drops late replies. The core stops in
  // order (learner server and timekeeper, queued writes, the store), then
  // the runtime's threads end.
  window.destroy();
  shutdown_app(rt, *shell);
  rt.stop();
  drain_main_context();
  log::info(kTarget, "Vellix Desktop closed");
}

}  // namespace vellix::desktop
