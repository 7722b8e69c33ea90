#pragma once
// The window "main": one GtkWindow titled "Vellix" (1280 x 820, at least
// 1024 x 680) holding one WebKitWebView. The view shows the desktop
// interface from the app scheme (vellix://app/, served from the embedded
// table), and talks to the program only through the command bridge:
//
//   window.vellix.invoke(cmd, args) -> Promise
//
// defined by a user script at document start, in the top frame of app pages
// only. The promise resolves with the command's JSON result or rejects with
// the command's error text, exactly as the dispatcher gives it; an unknown
// name rejects with "Command {} not found", and a page outside the app
// scheme with "Not allowed.". Each promise settles once; a reply that comes
// after the window has closed is dropped.
//
// The view never navigates out of the app scheme, in any frame; a request
// for a new window never makes one (a link that open_external accepts goes
// to the system's handler instead); downloads are refused; alert and
// confirm are GTK message dialogs. Clicks on links out of the app are taken
// by the same user script before WebKit sees them: a target _blank link
// that open_external accepts is handed to it, every other one does nothing.
//
// Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"

namespace vellix::desktop {

inline constexpr char kWindowTitle[] = "Vellix";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 820;
inline constexpr int kWindowMinWidth = 1024;
inline constexpr int kWindowMinHeight = 680;

class Window {
 public:
  // Hands an address that a new-window request asked for to the system's
  // handler (the address passed is_external_link). Main thread.
  using OpenLink = std::function<void(const std::string& url)>;

  // Makes the window and its view, not shown yet and with nothing loaded.
  // The dispatcher must outlive the window's bridge (until closed()).
  Window(commands::Dispatcher& dispatcher, OpenLink open_link);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Loads the start page (vellix://app/index.html) and shows the window.
  void show_start_page();

  // Called once when the start page has finished loading.
  void on_first_load(std::function<void()> fn) { first_load_.push_back(std::move(fn)); }

  // Destroys the window; the main loop then ends (gtk_main_quit). Nothing
  // happens when it is gone already. Not while a dialog of the window runs
  // its own loop (use request_close then).
  void destroy();

  // Closes the window as a user would, whatever it shows: every dialog
  // that belongs to the window (an alert or confirm box, the print or save
  // dialog) is answered "cancel" first, and the window is destroyed once
  // the dialogs' own loops have ended, from the main loop itself. A dialog
  // running its loop when the window went would find its parent and view
  // gone under it. Safe to call more than once.
  void request_close();

  // How many dialogs of the window are open now.
  std::size_t open_dialogs() const;
  bool closed() const { return window_ == nullptr; }

  // Null once closed.
  GtkWindow* gtk_window() const { return window_ ? GTK_WINDOW(window_) : nullptr; }
  WebKitWebView* view() const { return view_; }

  struct Bridge;

 private:
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  OpenLink open_link_;
  std::shared_ptr<Bridge> bridge_;
  std::vector<std::function<void()>> first_load_;
  bool loaded_ = false;
  guint close_source_ = 0;  // the pending close of request_close, if any
};

}  // namespace vellix::desktop
