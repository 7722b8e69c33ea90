/*
 * Gives the shell's three services GTK and WebKit bodies, each doing its GTK work on the main
 * thread. The link opener hands the address to launch_default_handler through on_main_thread. The
 * save chooser shows a native save dialog and answers its waiting task through a MainReply that
 * the dialog's response signal carries. The printer only posts work, runs WebKit's print dialog
 * there and logs failures. The chooser and printer keep the window by reference.
 */
#include "gtk_services.hpp"

#include "base/error.hpp"
#include "base/log.hpp"
#include "main_thread.hpp"

namespace vellix::desktop {

namespace {

constexpr char kTarget[] = "vellix_desktop_lib";

class GioOpener final : public LinkOpener {
 public:
  awaitable<void> open(std::string url) override {
    auto launch = [url = std::move(url)] { launch_default_handler(url); };
    co_await on_main_thread(std::move(launch));
  }
};

class NativeSaveChooser final : public SaveChooser {
 public:
  explicit NativeSaveChooser(Window& window) : window_(window) {}

  awaitable<std::optional<std::filesystem::path>> choose(std::string suggested_name) override {
    using Answer = std::optional<std::filesystem::path>;
    auto start = [this, name = std::move(suggested_name)](MainReply<Answer> reply) {
      // A closed window answers kWindowClosed before any dialog is created.
      if (window_.closed()) {
        reply.fail(std::make_exception_ptr(Error(kWindowClosed)));
        return;
      }
      GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
          nullptr, window_.gtk_window(), GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
      // GTK asks before replacing an existing file, so an accepted path may name a file the user
      // agreed to overwrite.
      gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
      // The reply travels with the dialog until its response.
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(on_response), new MainReply<Answer>(std::move(reply)),
          [](gpointer p, GClosure*) { delete static_cast<MainReply<Answer>*>(p); },
          static_cast<GConnectFlags>(0));
      // The answer comes through on_response. If the dialog is finalized without a response,
      // deleting the heap reply drops the last copy, and MainReply's state fails the waiter with
      // kWindowClosed.
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    };
    co_return co_await main_thread_call<Answer>(std::move(start));
  }

 private:
  static void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto& reply = *static_cast<MainReply<std::optional<std::filesystem::path>>*>(data);
    // Cancel or a closed dialog is not an error: the waiter gets no path.
    if (response != GTK_RESPONSE_ACCEPT) {
      reply.value(std::nullopt);
    } else {
      GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
      // A chosen location without a local path fails with kNotALocalFile instead of giving a path.
      char* path = file ? g_file_get_path(file) : nullptr;
      if (path) {
        reply.value(std::filesystem::path(path));
      } else {
        reply.fail(std::make_exception_ptr(Error(kNotALocalFile)));
      }
      g_free(path);
      if (file) g_object_unref(file);
    }
    // Drops the dialog, and with it the reply (already answered).
    g_object_unref(dialog);
  }

  Window& window_;
};

class DialogPrinter final : public WindowPrinter {
 public:
  explicit DialogPrinter(Window& window) : window_(window) {}

  void request_print() override {
    // Returns at once. The caller learns nothing of the outcome; failures only reach the log.
    post_to_main([this] { print(); });
  }

 private:
  void print() {
    if (window_.closed()) return;
    WebKitPrintOperation* operation = webkit_print_operation_new(window_.view());
    g_signal_connect(operation, "failed", G_CALLBACK(on_failed), nullptr);
    const WebKitPrintOperationResponse response =
        webkit_print_operation_run_dialog(operation, window_.gtk_window());
    // Only an accepted dialog keeps the operation past this call; its reference is dropped when
    // the finished signal fires.
    if (response == WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) {
      // Printing goes on; the operation is let go when it has finished.
      g_signal_connect(operation, "finished",
                       G_CALLBACK(+[](WebKitPrintOperation* op, gpointer) { g_object_unref(op); }), nullptr);
    } else {
      g_object_unref(operation);
    }
  }

  static void on_failed(WebKitPrintOperation*, GError* error, gpointer) {
    log::warn(kTarget, "printing failed: {}", error ? error->message : "unknown error");
  }

  Window& window_;
};

}  // namespace

void launch_default_handler(const std::string& url) {
  GdkDisplay* display = gdk_display_get_default();
  GAppLaunchContext* context =
      display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
  GError* error = nullptr;
  const gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), context, &error);
  if (context) g_object_unref(context);
  if (!ok) {
    // The message is copied into the Error before the GError that owns it is freed.
    Error e(error ? error->message : "the address could not be opened");
    if (error) g_error_free(error);
    throw e;
  }
}

// Each call builds new service objects; the opener does not use the window.
ShellServices gtk_services(Window& window) {
  return ShellServices{std::make_shared<GioOpener>(), std::make_shared<NativeSaveChooser>(window),
                       std::make_shared<DialogPrinter>(window)};
}

}  // namespace vellix::desktop
