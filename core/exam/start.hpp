#pragma once
// Starting a session and reopening the one still running.
//
// A session's surface says where it is sat: "me" for the desktop window,
// "learn" for a learner of the centre (with the learner's seat). A start
// checks the configuration and chooses the questions subject by subject
// ("English Language" first) from the opened packs; only when all of that
// holds does it close (submit automatically) the newest running session of
// the same surface and seat (for a learner: of the same seat and username),
// store the new row, start its timer at 0 and append the usage event
// "session_start". A start that is refused changes nothing: the running
// session goes on.
//
// A session belongs to the person who sat it: on a seat that has changed
// hands, a learner's start never closes, and current_session never hands
// out, an exam of the seat's former owner.
//
// Starts of one surface and seat run one at a time (App::start_locks), so
// two overlapping starts of one learner leave one running session, the
// other having been closed by the later start. A learner's start asks,
// holding that lock, whether its sign-in still stands and its seat is not
// being given away, so a seat that changes hands (which takes the same lock
// before it looks for running exams) never gains an exam behind its back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "db/sessions.hpp"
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
  // A learner's sign-in: its token, and the seat's owner era it was made
  // in (stamped on the session). None on the desktop.
  std::optional<std::string> token;
  std::int64_t ownerEra = 0;
};

// A learner's start refused because its sign-in can no longer act for the
// seat: it has ended (the seat changed hands, or the learner was signed
// out), the seat is being given to another student right now, or the
// computer has gone over to personal practice since the start was let in.
class StartRefused : public Error {
 public:
  enum class Why { signed_out, seat_changing, not_a_centre };
  explicit StartRefused(Why why);
  Why why() const { return why_; }

 private:
  Why why_;
};

// Why a desktop start is refused on a computer that has become a centre.
inline constexpr char kCentreNow[] = "This computer is a centre now, so no personal exam can start here.";

// The stored configuration of a desktop start: the configuration sent, with
// surface "me" whatever was sent.
records::ExamConfig desktop_exam_config(records::ExamConfig sent);

// The stored configuration of a learner start: surface "learn"; withTheory
// kept for waec only, false otherwise.
records::ExamConfig learner_exam_config(const records::StartReq& body);

// Starts a session of `config` (already made by one of the two functions
// above) for `owner`, and gives its live view. In order, each failure ending
// the start:
//   the configuration breaks an exam rule       the rule's message
//   a subject's pack does not open              "{subject} is not downloaded on this computer yet."
//   no question is chosen for a subject         "No {subject} questions are on this computer for
//                                               that year. Download the questions first."
//   a desktop start ("me") while the stored
//   mode is "centre" (asked in a writer job
//   before anything changes; the switch to a
//   centre is refused while the start's pack
//   marks stand)                                kCentreNow
//   a learner's start ("learn") while the
//   stored mode is "personal" (asked in the
//   same way; a personal sign-in is refused
//   while the marks stand)                      StartRefused not_a_centre
//   a pack opened (perhaps from memory) no
//   longer holds its key, or a question chosen
//   from it, in the store (asked in the same
//   writer job)                                 "{subject} is not downloaded on this computer yet."
//   a learner's token is no longer signed in to owner.seatId in
//   owner.ownerEra                              StartRefused signed_out
//   the seat is being given away                StartRefused seat_changing
//   (up to here nothing has changed)
//   the running session of config.surface and owner.seatId (and, with a
//   seat, of the owner's tenure) cannot be read  its error
//   (that session, when there is one, is submitted automatically; how that
//   ends is dropped)
//   a pack no longer holds its key or a chosen
//   question when the insert runs (asked again
//   in the insert's own writer job; the start
//   marks its packs in App::pack_starts before
//   it opens them, so a removal or an update
//   that comes later is refused instead)        "{subject} is not downloaded on this computer yet."
//                                               (nothing inserted)
//   the insert fails                            the store's error
//   the usage append fails                      its error (the row is stored and timed)
//   the live view cannot be built               its error
awaitable<records::SessionView> start_session(std::shared_ptr<App> app, records::ExamConfig config,
                                              SessionOwner owner);

// The newest running session of `surface` (and of `seat` and `tenure`
// when given), its timer started again from its stored time used when none
// runs (after a restart the time the program was closed is not counted);
// none when there is no such session. Fails with the read's error or the
// live view's.
awaitable<std::optional<records::SessionView>> current_session(
    std::shared_ptr<App> app, std::string surface, std::optional<std::string> seat,
    std::optional<db::Tenure> tenure = std::nullopt);

}  // namespace vellix::exam
