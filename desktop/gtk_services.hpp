#pragma once
// The shell commands' services in the window: the system's link handler
// (GIO), the native save dialog and WebKit's printing with its dialog.
// Main-thread work is queued from the command tasks (main_thread.hpp).

#include <memory>
#include <string>

#include "shell_commands.hpp"
#include "window.hpp"

namespace vellix::desktop {

// Hands `url` to the default handler of its kind
// (g_app_info_launch_default_for_uri; never a shell). Main thread; throws
// Error with GIO's text.
void launch_default_handler(const std::string& url);

// The three services over `window` (which must outlive their use; after it
// has closed they answer "The window is closed.").
ShellServices gtk_services(Window& window);

}  // namespace vellix::desktop
