#pragma once
// Submission: the only way a session leaves "in_progress". It marks the
// session, fixes its time used (at most durationSec + 60 seconds), stores
// the result under the in-progress guard, appends the usage event and an
// activity line, and gives back the session's view.
//
// Callers and their automatic flag: the desktop and a learner submitting
// (false, status "submitted", usage "session_submit"); the timekeeper when
// the time is up, a new start closing the running session and the centre
// ending a learner (true, "auto_submitted", "session_auto_submit").
//
// A submission holds the session's lock from its first read to its last
// write, so of two overlapping submissions of one session only the first
// finishes it and logs; the second finds it finished and gives its view
// without writing anything.

#include <memory>
#include <string>

#include "exam/session.hpp"
#include "records/session_view.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::exam {

// Submits the session (taking its lock) and gives its view afterwards. A
// session that is already finished gives its view unchanged, with nothing
// written or logged. Fails with:
//   the read's error, or "Exam not found."          nothing changed
//   a configJson or question list that does not read  still in progress, timer running
//   the finish's store error                        still in progress, timer running again
//   the usage append's error                        finished and stored, no activity line
//   "Exam not found." when the row vanished afterwards
// A failing activity line is logged and ignored.
awaitable<records::SessionView> submit_session(std::shared_ptr<App> app, std::string session_id,
                                               bool automatic);

}  // namespace vellix::exam
