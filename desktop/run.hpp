#pragma once
// The desktop program's run: GTK, the runtime, the shell and its command
// dispatcher, the window, the set-up on the main thread, then the main loop
// until the window closes, then the core's ordered stop.

namespace vellix::desktop {

// Returns when the window has closed and everything has stopped. Throws on
// any failure before the main loop (no display, set-up's "boot failed: ..."),
// with no window left then.
void run();

}  // namespace vellix::desktop
