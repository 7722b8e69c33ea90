/*
 * Test doubles and steps for the window test hook. Recording services append lines to files in DIR
 * under one mutex, and Printer prints the page to DIR/print.pdf while counting prints not yet
 * done. WindowTestHook runs DIR/script.js after the first load and writes DIR/result.json.
 * next_step then waits for both the script and every counted print before it takes a snapshot, and
 * the snapshot's callback closes the window. With DIR/sigterm-when-dialog present, a 50 ms poll
 * takes the snapshot's place and ends the run with SIGTERM. The GLib callbacks get the hook or
 * printer as a raw pointer.
 */
#include "window_test_hook.hpp"

#include <cairo.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "base/error.hpp"
#include "base/log.hpp"
#include "gtk_services.hpp"
#include "main_thread.hpp"
#include "records/json_form.hpp"

namespace vellix::desktop {

namespace fs = std::filesystem;

namespace {

constexpr char kTarget[] = "vellix_desktop_lib";

// One function-local mutex orders every write to DIR's files, because the services' entry points
// may run off the main thread.
std::mutex& file_mutex() {
  static std::mutex mu;
  return mu;
}

void append_line(const fs::path& file, std::string_view line) {
  std::lock_guard lock(file_mutex());
  // Append mode: each call adds one line after what earlier calls wrote.
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
}

void write_whole(const fs::path& file, std::string_view text) {
  std::lock_guard lock(file_mutex());
  // Truncating: the file holds only the last text written.
  std::ofstream out(file, std::ios::trunc | std::ios::binary);
  out << text;
}

class RecordingOpener final : public LinkOpener {
 public:
  explicit RecordingOpener(fs::path file) : file_(std::move(file)) {}
  awaitable<void> open(std::string url) override {
    append_line(file_, url);
    co_return;
  }

 private:
  fs::path file_;
};

class RecordingChooser final : public SaveChooser {
 public:
  explicit RecordingChooser(fs::path dir) : dir_(std::move(dir)) {}
  // Records the suggested name, then always answers DIR/saved.txt and never a cancel (nullopt).
  awaitable<std::optional<fs::path>> choose(std::string suggested_name) override {
    append_line(dir_ / "save-names.txt", suggested_name);
    co_return dir_ / "saved.txt";
  }

 private:
  fs::path dir_;
};

}  // namespace

// Prints the page to DIR/print.pdf without a dialog, and counts prints not
// yet finished.
struct WindowTestHook::Printer final : WindowPrinter, std::enable_shared_from_this<WindowTestHook::Printer> {
  Printer(Window& w, fs::path d) : window(w), dir(std::move(d)) {}

  // Raised before posting, so a next_step running in between sees a print still pending and does
  // not start the snapshot early.
  void request_print() override {
    ++pending;
    // The shared pointer keeps the printer alive until the posted task runs.
    post_to_main([self = shared_from_this()] { self->print(); });
  }

  void print() {
    // A closed window still counts as a finished print, so pending goes back down and next_step
    // can go on.
    if (window.closed()) {
      finished();
      return;
    }
    WebKitPrintOperation* operation = webkit_print_operation_new(window.view());
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    char* uri = g_filename_to_uri((dir / "print.pdf").c_str(), nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    webkit_print_operation_set_print_settings(operation, settings);
    g_object_unref(settings);
    g_signal_connect(operation, "failed",
                     G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer data) {
                       auto* self = static_cast<Printer*>(data);
                       write_whole(self->dir / "print-error.txt", error ? error->message : "failed");
                     }),
                     this);
    // Drops the reference made by webkit_print_operation_new, after counting the print as
    // finished.
    g_signal_connect(operation, "finished", G_CALLBACK(+[](WebKitPrintOperation* op, gpointer data) {
                       static_cast<Printer*>(data)->finished();
                       g_object_unref(op);
                     }),
                     this);
    webkit_print_operation_print(operation);
  }

  void finished() {
    --pending;
    // The hook sets this to next_step, which rechecks whether the snapshot may start.
    if (on_finished) on_finished();
  }

  Window& window;
  fs::path dir;
  std::atomic<int> pending{0};
  std::function<void()> on_finished;  // main thread
};

std::optional<fs::path> window_test_dir(const Environment& env) {
  auto value = env.get("VELLIX_WINDOW_TEST");
  // An empty value counts as unset.
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}

WindowTestHook::WindowTestHook(fs::path dir, Window& window)
    : dir_(std::move(dir)), window_(window), printer_(std::make_shared<Printer>(window, dir_)) {
  std::shared_ptr<WindowPrinter> printer = printer_;
  // With real-printer, the GTK printer replaces printer_, whose pending count then stays 0, so the
  // snapshot does not wait for those prints.
  if (fs::exists(dir_ / "real-printer")) printer = gtk_services(window).printer;
  services_ = ShellServices{std::make_shared<RecordingOpener>(dir_ / "opened.txt"),
                            std::make_shared<RecordingChooser>(dir_), printer};
  printer_->on_finished = [this] { next_step(); };
}

void WindowTestHook::record_link(const std::string& url) const { append_line(dir_ / "opened.txt", url); }

void WindowTestHook::attach(std::uint16_t port) {
  log::warn(kTarget, "window test hook on: {}", dir_.string());
  window_.on_first_load([this, port] { run_script(port); });
}

void WindowTestHook::run_script(std::uint16_t port) {
  // Looked for from the start: while a page's dialog is up, WebKit may hold
  // back the script's own result until the dialog has gone.
  if (fs::exists(dir_ / "sigterm-when-dialog")) signal_when_dialog();
  std::ifstream in(dir_ / "script.js", std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Checked after the read: a missing file would give an empty body, so a throwing script is used
  // instead and result.json gets an error.
  if (!in.is_open()) body = "throw new Error('no script.js');";
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  // The script sees the port as its single argument `port`.
  g_variant_builder_add(&args, "{sv}", "port", g_variant_new_int32(port));
  webkit_web_view_call_async_javascript_function(
      window_.view(), body.data(), static_cast<gssize>(body.size()), g_variant_builder_end(&args), nullptr,
      nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<WindowTestHook*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) {
          char* json = jsc_value_to_json(value, 0);
          // jsc_value_to_json can give null (for instance for undefined); "null" is written then,
          // so the file stays valid JSON.
          write_whole(self->dir_ / "result.json", fmt::format("{{\"ok\": {}}}\n", json ? json : "null"));
          g_free(json);
          g_object_unref(value);
        } else {
          write_whole(self->dir_ / "result.json",
                      fmt::format("{{\"error\": {}}}\n",
                                  json_form::to_text(std::string(error ? error->message : "unknown error"))));
        }
        if (error) g_error_free(error);
        // Set before next_step, which returns early until this flag is true.
        self->script_done_ = true;
        self->next_step();
      },
      this);
}

void WindowTestHook::next_step() {
  // Printing lays the page out for paper while it runs: the snapshot waits
  // for the prints, the close for the snapshot.
  if (!script_done_ || printer_->pending.load() != 0 || snapshot_started_) return;
  if (fs::exists(dir_ / "sigterm-when-dialog")) return;  // no snapshot: the signal ends the run
  snapshot_started_ = true;
  take_snapshot();
}

void WindowTestHook::signal_when_dialog() {
  // Looks every 50 ms (for at most 20 s) for a dialog of the window, then
  // sends the program SIGTERM, as a system shutting down would.
  g_timeout_add(
      50,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<WindowTestHook*>(data);
        // 400 polls of 50 ms make 20 s. Past that, SIGTERM is sent even with no dialog, and
        // dialogs.txt then holds 0.
        if (self->window_.open_dialogs() == 0 && ++self->dialog_polls_ < 400) return G_SOURCE_CONTINUE;
        write_whole(self->dir_ / "dialogs.txt", std::to_string(self->window_.open_dialogs()));
        ::kill(::getpid(), SIGTERM);
        return G_SOURCE_REMOVE;
      },
      this);
}

void WindowTestHook::take_snapshot() {
  // With the window gone there is no view to snapshot, and no close to ask for.
  if (window_.closed()) return;
  webkit_web_view_get_snapshot(
      window_.view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<WindowTestHook*>(data);
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (surface) {
          cairo_surface_write_to_png(surface, (self->dir_ / "window.png").c_str());
          cairo_surface_destroy(surface);
        } else {
          write_whole(self->dir_ / "snapshot-error.txt", error ? error->message : "no snapshot");
        }
        if (error) g_error_free(error);
        // request_close rather than destroy, since a dialog of the window may be running its own
        // loop.
        self->window_.request_close();
      },
      this);
}

}  // namespace vellix::desktop
