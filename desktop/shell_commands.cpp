/*
 * Implements the three shell commands. Each body checks its input first (the address prefix, the
 * file name) and only then reaches the system through the LinkOpener, SaveChooser or WindowPrinter
 * it was given. register_shell_commands wraps each body in a raw dispatcher handler that reads its
 * text arguments and answers JSON text ("null", "true" or "false"). save_text_file awaits the
 * dialog, then moves the blocking write onto the command's blocking executor.
 */
#include "shell_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/error.hpp"
#include "records/json_form.hpp"

namespace vellix::desktop {

namespace {

// One object serves all three roles, and each operation throws kNeedsWindow. open_external and
// save_text_file still run their own checks first, so a bad address or name gets its own error.
class NoWindow final : public LinkOpener, public SaveChooser, public WindowPrinter {
 public:
  awaitable<void> open(std::string) override { throw Error(kNeedsWindow); }
  awaitable<std::optional<std::filesystem::path>> choose(std::string) override { throw Error(kNeedsWindow); }
  void request_print() override { throw Error(kNeedsWindow); }
};

// Builds an Error from an errno value, carrying the system's message text for it.
Error system_error_text(int err) { return Error(std::system_category().message(err)); }

std::string text_arg(const json_form::Value& args, const char* key) {
  // The dispatcher has checked the kind already.
  return args.at(key).get<std::string>();
}

}  // namespace

bool is_external_link(std::string_view url) {
  constexpr std::array<std::string_view, 4> kPrefixes{"https://", "http://", "mailto:", "tel:"};
  for (std::string_view prefix : kPrefixes)
    if (url.starts_with(prefix)) return true;
  return false;
}

std::string save_file_name(std::string_view suggested) {
  if (suggested.find('\0') != std::string_view::npos) throw Error(kNotAFileName);
  // Keeps only what follows the last slash: "../x" and "/abs/x" both give "x", and "dir/" gives
  // "", which the next check rejects.
  if (auto slash = suggested.rfind('/'); slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  if (suggested.empty() || suggested == "." || suggested == "..") throw Error(kNotAFileName);
  return std::string(suggested);
}

ShellServices windowless_services() {
  auto none = std::make_shared<NoWindow>();
  return ShellServices{none, none, none};
}

void write_text_file(const std::filesystem::path& path, std::string_view contents) {
  // O_TRUNC drops any earlier content, and the process's umask reduces mode 0666.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw system_error_text(errno);
  // A write may take fewer bytes than asked, so the loop moves past what was written and retries
  // after EINTR.
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      ::close(fd);
      throw system_error_text(err);
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  // A full disk can show itself only when the data is flushed.
  if (::close(fd) != 0 && errno != EINTR) throw system_error_text(errno);
}

awaitable<void> open_external(std::shared_ptr<LinkOpener> opener, std::string url) {
  if (!is_external_link(url)) throw Error(kNotAWebAddress);
  co_await opener->open(std::move(url));
}

awaitable<bool> save_text_file(std::shared_ptr<SaveChooser> chooser, commands::BlockingExecutor blocking,
                               std::string suggested_name, std::string contents) {
  std::string name = save_file_name(suggested_name);
  std::optional<std::filesystem::path> path = co_await chooser->choose(std::move(name));
  if (!path) co_return false;
  // The path and contents are moved into the task, so they stay alive while it runs on the
  // blocking executor after this frame suspends.
  auto write = [path = std::move(*path), contents = std::move(contents)] { write_text_file(path, contents); };
  co_await run_blocking(blocking, std::move(write));
  co_return true;
}

awaitable<void> print_window(std::shared_ptr<WindowPrinter> printer) {
  // The command answers before any print dialog appears, since request_print returns at once.
  printer->request_print();
  co_return;
}

void register_shell_commands(commands::Dispatcher& dispatcher, ShellServices services) {
  dispatcher.add_raw(
      "open_external",
      [opener = services.opener](commands::CommandContext, json_form::Value args) -> awaitable<std::string> {
        awaitable<void> running = open_external(opener, text_arg(args, "url"));
        co_await std::move(running);
        // The bridge's JSON.parse turns this text into null for the page.
        co_return "null";
      });
  dispatcher.add_raw("save_text_file",
                     [chooser = services.chooser](commands::CommandContext context,
                                                  json_form::Value args) -> awaitable<std::string> {
                       awaitable<bool> running =
                           save_text_file(chooser, context.blocking, text_arg(args, "suggestedName"),
                                          text_arg(args, "contents"));
                       const bool saved = co_await std::move(running);
                       // A cancelled dialog answers false and a written file answers true, both as
                       // JSON text.
                       co_return saved ? "true" : "false";
                     });
  dispatcher.add_raw(
      "print_window",
      [printer = services.printer](commands::CommandContext, json_form::Value) -> awaitable<std::string> {
        awaitable<void> running = print_window(printer);
        co_await std::move(running);
        co_return "null";
      });
}

}  // namespace vellix::desktop
