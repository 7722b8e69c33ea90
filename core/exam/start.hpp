#pragma once
// Starting a session and reopening the one still running.
//
// A session's surface says where it is sat: "me" for the desktop window,
// "learn" for a learner of the centre (with the learner's seat). A start
// first closes (submits automatically) the newest running session of the
// same surface and seat, then checks the configuration, chooses the
// questions subject by subject ("English Language" first) from the opened
// packs, stores the new row, starts its timer at 0 and appends the usage
// event "session_start".
//
// Starts of one surface and seat run one at a time (App::start_locks), so
// two overlapping starts leave one running session, the other having been
// closed by the later start.

#include <memory>
#include <optional>
#include <string>

#include "records/exam_config.hpp"
#include "records/session_view.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::exam {

// Who sits a session.
struct SessionOwner {
  std::string username;
  std::string displayName;
  std::optional<std::string> seatId;   // a learner's seat; none on the desktop
  std::optional<std::string> machine;  // a learner's machine label; none on the desktop
};

// The stored configuration of a desktop start: the configuration sent, with
// surface "me" whatever was sent.
records::ExamConfig desktop_exam_config(records::ExamConfig sent);

// The stored configuration of a learner start: surface "learn"; withTheory
// kept for waec only, false otherwise.
records::ExamConfig learner_exam_config(const records::StartReq& body);

// Starts a session of `config` (already made by one of the two functions
// above) for `owner`, and gives its live view. In order, each failure ending
// the start:
//   the running session of config.surface and owner.seatId cannot be read  its error
//   (that session, when there is one, is submitted automatically; how that
//   ends is dropped)
//   the configuration breaks an exam rule       the rule's message
//   a subject's pack does not open              "{subject} is not downloaded on this computer yet."
//   no question is chosen for a subject         "No {subject} questions are on this computer for
//                                               that year. Download the questions first."
//   the insert fails                            the store's error
//   the usage append fails                      its error (the row is stored and timed)
//   the live view cannot be built               its error
awaitable<records::SessionView> start_session(std::shared_ptr<App> app, records::ExamConfig config,
                                              SessionOwner owner);

// The newest running session of `surface` (and of `seat` when given), its
// timer started again from its stored time used when none runs (after a
// restart the time the program was closed is not counted); none when there
// is no such session. Fails with the read's error or the live view's.
awaitable<std::optional<records::SessionView>> current_session(std::shared_ptr<App> app, std::string surface,
                                                               std::optional<std::string> seat);

}  // namespace vellix::exam
