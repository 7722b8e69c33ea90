#pragma once
// The window's test hook, for the window tests only (there is no WebDriver
// for this view). Only the test build of the program (vellix-window-test,
// never installed) has it; there it is on only when VELLIX_WINDOW_TEST
// names a directory DIR. Then:
//
//   - when the start page has loaded, DIR/script.js runs in the page as the
//     body of an async function with one argument, `port` (the learner
//     server's port); the value it resolves with goes to DIR/result.json as
//     {"ok": VALUE}, an exception as {"error": TEXT};
//   - once every print asked for has finished, the view's snapshot is
//     saved as DIR/window.png, and the window is closed: the program ends as
//     when a user closes it;
//   - unless DIR/sigterm-when-dialog exists: then no snapshot is taken;
//     from the moment the script starts, once a dialog of the window is
//     open (looked for up to 20 s), their number goes to DIR/dialogs.txt
//     and the program sends itself SIGTERM (the script's result may never
//     come: WebKit can hold it back while the dialog is up).
//
// The shell commands' services are doubles that record into DIR:
// open_external and new-window links append the address and a newline to
// DIR/opened.txt; the save dialog appends the suggested name and a newline
// to DIR/save-names.txt and answers DIR/saved.txt; printing prints the page
// to DIR/print.pdf through WebKit without a dialog (a failure goes to
// DIR/print-error.txt), unless DIR/real-printer exists: then printing shows
// the system's print dialog as in the installed program.
//
// Main thread, except the services' entry points.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/environment.hpp"
#include "shell_commands.hpp"
#include "window.hpp"

namespace vellix::desktop {

// DIR when VELLIX_WINDOW_TEST is set to a non-empty value.
std::optional<std::filesystem::path> window_test_dir(const Environment& env);

class WindowTestHook {
 public:
  WindowTestHook(std::filesystem::path dir, Window& window);

  ShellServices services() const { return services_; }
  // Appends `url` to DIR/opened.txt (the new-window path).
  void record_link(const std::string& url) const;

  // Runs the script once the start page has loaded.
  void attach(std::uint16_t port);

  struct Printer;

 private:
  void run_script(std::uint16_t port);
  void next_step();
  void take_snapshot();
  void signal_when_dialog();

  std::filesystem::path dir_;
  Window& window_;
  std::shared_ptr<Printer> printer_;
  ShellServices services_;
  bool script_done_ = false;
  bool snapshot_started_ = false;
  int dialog_polls_ = 0;
};

}  // namespace vellix::desktop
