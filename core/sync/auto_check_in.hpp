#pragma once
// The automatic check-in rule: the program checks in by itself after
// start-up, after every online probe and after every submitted exam, when a
// check-in is wanted: finished results wait, or the last check-in is more
// than six hours old. Never while offline, signed out or on a centre that is
// not set up, and at most one attempt every two minutes whoever asks.

#include <chrono>
#include <memory>
#include <optional>

#include "runtime/runtime.hpp"
#include "sync/cloud_session.hpp"

namespace vellix {
class App;
}

namespace vellix::sync {

inline constexpr std::chrono::seconds kCheckInRefresh{21600};
inline constexpr std::chrono::seconds kAutoCheckInSpacing{120};

// Decides and, when due, runs run_check_in:
//   1. offline (App::online false) or no cloud session: nothing (no setting
//      is read);
//   2. mode "centre" goes on only with setupDone "1", "personal" goes on,
//      anything else (a read error included) stops;
//   3. results are waiting when count_unsent_results is above 0 (a read
//      error counts as 0);
//   4. lastCheckInAt absent, unreadable or not RFC 3339: due; else due when
//      more than 21600 s have passed (exactly 21600 s is not) or results
//      wait; a time in the future counts as recent;
//   5. App::begin_auto_check_in_attempt(120 s): of callers at the same
//      moment only the first goes on, and the next attempt comes at least
//      120 s later, whatever this one's outcome;
//   6. run_check_in: logged at info ("automatic check-in: {} result(s)
//      sent") with the summary given back, or at warning ("automatic
//      check-in: {}") with none given back (target vellix_core::app).
// Gives the summary of a check-in it ran successfully, none otherwise.
// Never fails.
awaitable<std::optional<CheckInSummary>> auto_check_in(std::shared_ptr<App> app);

// Installs auto_check_in as the App's automatic check-in hook (which exam
// submissions start detached).
void install_auto_check_in(App& app);

}  // namespace vellix::sync
