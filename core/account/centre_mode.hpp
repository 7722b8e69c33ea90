#pragma once
// Entering centre mode: a signed-in account becomes a centre on this
// computer. The learner service serves learners only once the centre is set
// up here (mode "centre" and setupDone "1"); that happens at once only when
// the account's centre already names this computer as its device. Entering
// does not start the LAN presence (core start in centre mode and centre
// set-up do). Also its mirror: a personal sign-in leaving a centre, which
// waits until no learner's exam runs here.

#include <cstdint>
#include <memory>

#include "account/status.hpp"
#include "runtime/runtime.hpp"
#include "sync/cloud_session.hpp"

namespace vellix {
class App;
}

namespace vellix::account {

// For a sign-in (centre_sign_in, centre_create_account) that read `seen`
// from App::reset_count() before its first wait (its cloud call), with the
// session the cloud gave, not yet kept. In this order, each step only after
// the one before succeeded, the first failure thrown with the earlier steps
// left done:
//   1. one writer job that refuses with kFinishExamFirst while the desktop's
//      own exam runs or is being started (see switch_to_centre_mode), and
//      otherwise writes mode = "centre", `cloudToken` and `me` together;
//      App's token is replaced once it has succeeded. A refusal so keeps
//      nothing: the token, `me` and the mode stay as they were. A desktop
//      start after that job meets mode "centre" and is refused;
//   2. the account's centre (cloud::fetch_centre on a fresh cloud client);
//   3. none: setupDone will be "0", and a `centre` stored earlier stays;
//   4. a centre: stored as `centre`; when its device's id equals App's
//      device id exactly (letter case counts), a check-in runs
//      (check_in_unless_reset, under the check-in lock) and setupDone will
//      be "1"; otherwise (no device, another computer) "0";
//   5. setupDone written;
//   6. the status snapshot (build_status) is the result.
// A failed check-in so leaves `centre` stored and setupDone as it was.
// Each write (1, 4, 5) is made holding its own pass of App's door
// (enter_unless_reset), never one held across the cloud call or the
// check-in: when a reset has begun since `seen`, the command stops there
// with kSignedOutMeanwhile and writes nothing more.
awaitable<AppStatus> enter_centre_mode(std::shared_ptr<App> app, std::uint64_t seen,
                                       sync::SessionToKeep session, BlockingExecutor blocking);

// Why a personal computer does not become a centre yet: its own exam runs,
// and no page of a centre could resume it.
inline constexpr char kFinishExamFirst[] =
    "Finish your running exam first: submit it, then use this computer as a centre.";

// Throws kFinishExamFirst while the desktop's own exam runs (surface "me")
// or a desktop start is under way (App::pack_starts): asked before a command
// that makes this computer a centre sends or writes anything. The writer job
// that writes the mode asks again.
awaitable<void> refuse_while_desktop_exam(std::shared_ptr<App> app);

// Why a centre's computer does not go over to personal practice yet:
// learners sit exams here, which personal mode could neither end nor keep
// whole (a pack they read could then be removed under them).
inline constexpr char kEndLearnersExamsFirst[] =
    "Learners are sitting exams at this centre. End their exams in the Room first, then sign in for "
    "personal practice.";

// Throws kEndLearnersExamsFirst while a learner's start is under way
// (App::pack_starts), or while the computer is a centre (mode "centre") and
// a learner's exam runs on a seat: asked before a personal sign-in sends
// anything. The writer job that writes the mode asks again.
awaitable<void> refuse_while_learner_exams(std::shared_ptr<App> app);

// A personal sign-in keeping its session (`seen` as above): one writer job,
// holding one pass of App's door, refuses with kEndLearnersExamsFirst as
// refuse_while_learner_exams does (a learner's exam begun, or a start begun,
// since the first ask), and otherwise writes mode = "personal",
// `cloudToken` and `me` together; App's token is replaced once it has
// succeeded. A refusal keeps nothing: the token, `me` and the mode stay as
// they were. A learner start asks for the mode in a writer job before it
// changes anything (exam/start.hpp) and is refused once it is "personal".
// `centre` and setupDone stay as they are. kSignedOutMeanwhile when a reset
// has begun since `seen`.
awaitable<void> enter_personal_mode(std::shared_ptr<App> app, std::uint64_t seen, sync::SessionToKeep session);

// A signed-in personal computer becoming a centre (`seen` as above). The
// same steps as enter_centre_mode, but the computer stays in its mode until
// all of them have succeeded:
//   1. a running exam of the desktop (surface "me"), or a desktop start
//      under way (App::pack_starts), refuses with kFinishExamFirst, before
//      anything is sent or written;
//   2. the account's centre (cloud::fetch_centre);
//   3. a centre: stored as `centre`, and when it names this computer a
//      check-in runs and setupDone will be "1"; otherwise "0";
//   4. one writer job: kFinishExamFirst again when a desktop exam began
//      meanwhile or a desktop start is under way, else mode = "centre" and
//      setupDone written together. A desktop start asks for the mode in a
//      writer job before it changes anything (exam/start.hpp), so either
//      the switch is refused and the exam starts, or the start is refused
//      and nothing changes;
//   5. the status snapshot.
// Any failure (the cloud unreachable, a refused check-in) thus leaves mode
// and setupDone as they were; a `centre` stored in step 3 stays, as a
// personal sign-in keeps one. Each write holds its own pass of App's door.
awaitable<AppStatus> switch_to_centre_mode(std::shared_ptr<App> app, std::uint64_t seen,
                                           BlockingExecutor blocking);

}  // namespace vellix::account
