#pragma once
// The three desktop commands that need the window and the operating system
// but not the core: open_external, save_text_file and print_window. Each
// reaches the system through a small interface, so the window gives them
// its GTK side, the headless driver a side that answers "This command needs
// the desktop window." after the same checks, and tests fakes.
//
// None of them passes the core gate: they answer from the first moment the
// dispatcher exists. Their errors go to the page as plain text and are not
// logged.
//
// GTK-free.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.hpp"
#include "runtime/runtime.hpp"

namespace vellix::desktop {

inline constexpr char kNotAWebAddress[] = "Not a web address.";
inline constexpr char kNeedsWindow[] = "This command needs the desktop window.";
inline constexpr char kNotALocalFile[] = "The chosen location is not a file on this computer.";
inline constexpr char kNotAFileName[] = "The suggested name is not a file name.";

// Whether `url` begins, exactly and case-sensitively, with "https://",
// "http://", "mailto:" or "tel:". Nothing is trimmed.
bool is_external_link(std::string_view url);

// Opens an address with the system's default handler for its kind.
class LinkOpener {
 public:
  virtual ~LinkOpener() = default;
  // Hands `url` over and returns once it is handed over; throws Error with
  // the handler's own text when that fails. Callers check the address first.
  virtual awaitable<void> open(std::string url) = 0;
};

// The system's save dialog.
class SaveChooser {
 public:
  virtual ~SaveChooser() = default;
  // Shows the dialog with its name box filled with `suggested_name` (no
  // title, filter or starting folder) and waits for the user without
  // blocking a thread: the chosen path, or none when cancelled. A chosen
  // location that is not a file on this computer throws
  // Error(kNotALocalFile).
  virtual awaitable<std::optional<std::filesystem::path>> choose(std::string suggested_name) = 0;
};

// Printing of the window's page.
class WindowPrinter {
 public:
  virtual ~WindowPrinter() = default;
  // Asks for the page to be printed and returns at once; the print dialog
  // follows on the window's own thread. Callable from any thread. Throws
  // Error with the refusal's text.
  virtual void request_print() = 0;
};

struct ShellServices {
  std::shared_ptr<LinkOpener> opener;
  std::shared_ptr<SaveChooser> chooser;
  std::shared_ptr<WindowPrinter> printer;
};

// The services of a program without a window (vellixctl): each operation
// throws Error(kNeedsWindow).
ShellServices windowless_services();

// The name the save dialog is given for `suggested`: its last path
// component, so a suggestion such as "../x" or "/abs/x" cannot point the
// dialog outside the folder it shows. Throws Error(kNotAFileName) when
// nothing usable is left (empty, ".", "..", a trailing "/", a NUL byte).
std::string save_file_name(std::string_view suggested);

// Writes `contents` to `path` as its bytes: the file is created (rw-rw-rw-
// before the process's mask) or its whole content replaced. Throws Error
// with the system's text on failure. Blocking.
void write_text_file(const std::filesystem::path& path, std::string_view contents);

// The bodies.
// open_external: "Not a web address." unless is_external_link(url); then
// the opener. Nothing is opened for a refused address.
awaitable<void> open_external(std::shared_ptr<LinkOpener> opener, std::string url);
// save_text_file: true once written, false when the user cancelled (nothing
// written). The dialog is given save_file_name(suggested_name); a name it
// refuses shows no dialog. The file is written on `blocking`.
awaitable<bool> save_text_file(std::shared_ptr<SaveChooser> chooser, commands::BlockingExecutor blocking,
                               std::string suggested_name, std::string contents);
// print_window: asks the printer and answers at once.
awaitable<void> print_window(std::shared_ptr<WindowPrinter> printer);

// Registers the three commands with `services`.
void register_shell_commands(commands::Dispatcher& dispatcher, ShellServices services);

}  // namespace vellix::desktop
