#include "window.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <vector>

#include "app_assets.hpp"
#include "base/log.hpp"
#include "main_thread.hpp"
#include "policy.hpp"
#include "records/json_form.hpp"

namespace vellix::desktop {

namespace {

constexpr char kTarget[] = "vellix_desktop_lib";
constexpr char kHandler[] = "vellix";

// Runs before the page's own scripts. It defines window.vellix.invoke: the
// handler's promise resolves with the result's JSON text, or rejects with an
// Error carrying the text; callers get the parsed result, or the bare text.
// And it takes link clicks first (capturing, on the window): a link out of
// the app never activates (WebKit would open a connection to its host before
// the navigation policy refuses it); one with target _blank that
// open_external accepts goes to open_external instead.
constexpr char kBridgeScript[] = R"JS((() => {
  "use strict";
  const handler = window.webkit.messageHandlers.vellix;
  const post = handler.postMessage.bind(handler);
  function invoke(cmd, args) {
    return new Promise((resolve) => {
      resolve(post({ cmd: String(cmd), args: args === undefined || args === null ? {} : args }));
    }).then(
      (text) => JSON.parse(text),
      (error) => {
        throw error instanceof Error ? error.message : String(error);
      });
  }
  Object.defineProperty(window, "vellix", {
    value: Object.freeze({ invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  const external = /^(https:\/\/|http:\/\/|mailto:|tel:)/;
  function onLinkActivation(event) {
    const link = event.composedPath().find(
      (node) => (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) && node.hasAttribute("href"));
    if (!link) return;
    const href = link.href;
    if (href.startsWith("vellix://app/")) return;
    event.preventDefault();
    if (event.type === "click" && link.target === "_blank" && external.test(href)) {
      invoke("open_external", { url: href }).catch(() => {});
    }
  }
  window.addEventListener("click", onLinkActivation, true);
  window.addEventListener("auxclick", onLinkActivation, true);
})();
)JS";

}  // namespace

// What the bridge's handler and its pending replies share. `view` is null
// once the window is gone; replies then are dropped. Main thread only.
struct Window::Bridge {
  commands::Dispatcher* dispatcher = nullptr;
  WebKitWebView* view = nullptr;
};

namespace {

// One call waiting for its command: the page's reply handle and the script
// context to make the answer in. Made, settled and freed on the main thread.
struct PendingCall {
  std::shared_ptr<Window::Bridge> bridge;
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingCall(std::shared_ptr<Window::Bridge> b, WebKitScriptMessageReply* r, JSCContext* c)
      : bridge(std::move(b)),
        reply(webkit_script_message_reply_ref(r)),
        context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingCall() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  void settle(const commands::CommandReply& outcome) {
    if (!bridge->view) return;  // the window has closed
    if (outcome.ok) {
      JSCValue* text = jsc_value_new_string(context, outcome.text.c_str());
      webkit_script_message_reply_return_value(reply, text);
      g_object_unref(text);
    } else {
      webkit_script_message_reply_return_error_message(reply, outcome.text.c_str());
    }
  }
};

// Owns a pending call until its reply is posted to the main thread. The
// dispatcher's reply function may be dropped on a runtime thread; the call
// itself (WebKit objects) is always freed on the main thread.
struct PendingHandle {
  std::unique_ptr<PendingCall> call;
  ~PendingHandle() {
    if (call) post_to_main([dropped = std::move(call)] {});
  }
};

struct CommandCall {
  std::string name;
  json_form::Value args;
};

// {cmd: text, args: object}; anything else is none. `args` absent or not
// an object counts as no arguments.
std::optional<CommandCall> read_call(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (!text) return std::nullopt;
  std::string json(text);
  g_free(text);
  json_form::Value message;
  try {
    message = json_form::parse(json);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!message.is_object()) return std::nullopt;
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::nullopt;
  CommandCall call{cmd->get<std::string>(), json_form::Value::object()};
  if (auto args = message.find("args"); args != message.end() && args->is_object())
    call.args = std::move(*args);
  return call;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  const auto& bridge = *static_cast<std::shared_ptr<Window::Bridge>*>(data);
  const char* page = bridge->view ? webkit_web_view_get_uri(bridge->view) : nullptr;
  if (!bridge_allowed(page ? std::optional<std::string_view>(page) : std::nullopt)) {
    log::warn(kTarget, "command bridge: refused a call from {}", page ? page : "no page");
    webkit_script_message_reply_return_error_message(reply, kNotAllowed);
    return TRUE;
  }
  std::optional<CommandCall> call = read_call(value);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, "A command call is {cmd, args}.");
    return TRUE;
  }
  auto handle = std::make_shared<PendingHandle>();
  handle->call = std::make_unique<PendingCall>(bridge, reply, jsc_value_get_context(value));
  const bool known = bridge->dispatcher->dispatch(
      call->name, std::move(call->args), [handle](commands::CommandReply outcome) {
        // On a runtime thread; settled on the main thread.
        post_to_main(
            [call = std::move(handle->call), outcome = std::move(outcome)] { call->settle(outcome); });
      });
  if (!known) {
    handle->call.reset();
    webkit_script_message_reply_return_error_message(reply,
                                                     fmt::format("Command {} not found", call->name).c_str());
  }
  return TRUE;
}

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<AppFile> file = app_scheme_file(desktop_assets(), uri ? uri : "");
  if (!file) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the app", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bytes are the program's own, static: served without a copy.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->data.data(), static_cast<gssize>(file->data.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->data.size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(file->content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  log::info(kTarget, "refused a download of {}", request ? webkit_uri_request_get_uri(request) : "?");
  webkit_download_cancel(download);
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(
      GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), kWindowTitle);
  const int response = gtk_dialog_run(GTK_DIALOG(box));
  if (!alert) webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  gtk_widget_destroy(box);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  log::error(kTarget, "the web view's process ended ({})",
             reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
}

std::string request_uri(WebKitURIRequest* request) {
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

}  // namespace

Window::Window(commands::Dispatcher& dispatcher, OpenLink open_link)
    : open_link_(std::move(open_link)), bridge_(std::make_shared<Bridge>()) {
  bridge_->dispatcher = &dispatcher;

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  GdkGeometry geometry{};
  geometry.min_width = kWindowMinWidth;
  geometry.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);

  // A context of our own, so the app scheme and its rules are ours alone.
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kAppScheme, on_app_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const char* allow[] = {"vellix://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
  // The handler's data is a copy of the bridge handle, freed with the
  // connection.
  g_signal_connect_data(
      content, "script-message-with-reply-received::vellix", G_CALLBACK(on_script_message),
      new std::shared_ptr<Bridge>(bridge_),
      [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Bridge>*>(p); },
      static_cast<GConnectFlags>(0));

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  bridge_->view = view_;

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

Window::~Window() {
  if (close_source_) g_source_remove(close_source_);
  destroy();
}

void Window::show_start_page() {
  if (!view_) return;
  webkit_web_view_load_uri(view_, kStartPage);
  gtk_widget_show_all(window_);
}

void Window::destroy() {
  if (window_) gtk_widget_destroy(window_);  // on_destroy clears the members
}

namespace {

// The dialogs that belong to `window` (transient for it): the alert and
// confirm boxes, the print dialog, the save dialog.
std::vector<GtkDialog*> dialogs_of(GtkWidget* window) {
  std::vector<GtkDialog*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item; item = item->next) {
    GtkWindow* top = GTK_WINDOW(item->data);
    if (GTK_WIDGET(top) != window && GTK_IS_DIALOG(top) && gtk_window_get_transient_for(top) == GTK_WINDOW(window))
      found.push_back(GTK_DIALOG(top));
  }
  g_list_free(toplevels);
  return found;
}

// Answers "cancel" to every dialog of `window`; each one's own loop then
// ends.
void cancel_dialogs(GtkWidget* window) {
  std::vector<GtkDialog*> dialogs = dialogs_of(window);
  for (GtkDialog* dialog : dialogs) g_object_ref(dialog);
  for (GtkDialog* dialog : dialogs) {
    gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
    g_object_unref(dialog);
  }
}

}  // namespace

std::size_t Window::open_dialogs() const { return window_ ? dialogs_of(window_).size() : 0; }

void Window::request_close() {
  if (!window_) return;
  cancel_dialogs(window_);
  if (close_source_) return;
  // Destroyed from the main loop's own level: a dialog answered just now
  // still has to return from its loop, and the signal that asked for the
  // close may itself have come through a dialog's loop.
  close_source_ = g_timeout_add(
      10,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<Window*>(data);
        if (!self->window_) {
          self->close_source_ = 0;
          return G_SOURCE_REMOVE;
        }
        if (g_main_depth() > 1) {
          // Still inside a dialog's loop: answer any dialog opened since, and
          // wait for the loops to end.
          cancel_dialogs(self->window_);
          return G_SOURCE_CONTINUE;
        }
        self->close_source_ = 0;
        self->destroy();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Window::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->bridge_->view = nullptr;
  self->view_ = nullptr;
  self->window_ = nullptr;
  // Destroyed before the main loop ran (a failed set-up): nothing to end.
  if (gtk_main_level() > 0) gtk_main_quit();
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (event != WEBKIT_LOAD_FINISHED || self->loaded_) return;
  self->loaded_ = true;
  for (auto& fn : std::exchange(self->first_load_, {})) fn();
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<Window*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = request_uri(webkit_navigation_action_get_request(action));
      if (decide_navigation(uri) == Navigation::allow) return FALSE;
      log::info(kTarget, "blocked a navigation to {}", uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const std::string uri = request_uri(webkit_navigation_action_get_request(action));
      webkit_policy_decision_ignore(decision);
      if (decide_new_window(uri) == NewWindow::open_externally) {
        if (self->open_link_) self->open_link_(uri);
      } else {
        log::info(kTarget, "refused a new window for {}", uri);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // What the view cannot show would become a download: refused.
      if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
        return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace vellix::desktop
