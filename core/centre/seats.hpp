#pragma once
// The centre's seats as the desktop manages them: the seat list with
// practice figures, seat assignment (owners sent to the cloud, a new PIN for
// every seat it returns), spelling requests, and the settling of a seat's
// old owner when the seat changes hands.
//
// Thread-safety: plain functions; each call owns its arguments. A `Random&`
// must outlive the awaited call.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "db/seats.hpp"
#include "db/sessions.hpp"
#include "records/seat.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"

namespace vellix::centre {

// Every stored seat by ascending number, each viewed with its practice
// figures: all_seats, then seat_practice_counts joined by seat id (counts of
// seats no longer stored are not used). Fails with the first read's error.
awaitable<std::vector<records::SeatView>> list_seats(std::shared_ptr<App> app);

// The rows as they go to the cloud, in the same order: seatId unchanged;
// fullName trimmed of Unicode white space; username trimmed, then fully
// lower-cased; className unchanged when it has a character that is not white
// space, else left out.
std::vector<records::NewOwner> seat_assign_rows(const std::vector<records::NewOwner>& rows);

// The first username (as sent) that two of the sent rows share, if any.
std::optional<std::string> repeated_username(const std::vector<records::NewOwner>& sent);

// The first seat id that two of the sent rows share, if any.
std::optional<std::string> repeated_seat(const std::vector<records::NewOwner>& sent);

// The refusal of an assignment that names one seat in two rows: "Seat
// {number, else id} is in two rows."
inline constexpr char kSeatInTwoRows[] = "Seat {} is in two rows.";

// The refusal of an assignment that names a seat whose PIN reset or
// spelling request is under way.
inline constexpr char kSeatBeingEdited[] =
    "Seat {} has a PIN reset or a spelling request under way. Try again when that has finished.";

// The refusal of a spelling request whose seat was given to another
// student (its owner era rose) while Vellix was asked: nothing is stored.
inline constexpr char kGivenAwayDuringSpelling[] =
    "Seat {} was given to another student while the spelling request was being sent, so it was not kept "
    "here. Vellix may have recorded the request for the former owner.";

// The reply's seats with every seat after its first occurrence left out
// (each one left out is logged as a warning).
std::vector<records::SeatDto> first_of_each_seat(std::vector<records::SeatDto> reply);

// The refusal of an assignment that would give away a seat whose old
// owner's results are still unsent: "Seat {number} has results of {old
// owner's full name, else username} not yet sent to Vellix. Sync, then give
// the seat again."
inline constexpr char kResultsOfOldOwner[] =
    "Seat {} has results of {} not yet sent to Vellix. Sync, then give the seat again.";

// The refusal of an assignment that would give away a seat whose owner sits
// an exam: "Seat {number}: {name} is sitting an exam. End it, then give the
// seat again." The desktop offers end_learner beside it.
inline constexpr char kSittingAnExam[] = "Seat {}: {} is sitting an exam. End it, then give the seat again.";

// The refusal of an assignment that names a seat another assignment is
// giving right now: "Seat {number} is being given already. Try again when
// that has finished."
inline constexpr char kBeingGivenAlready[] =
    "Seat {} is being given already. Try again when that has finished.";

// The refusal of an assignment for empty seats only that names a seat that
// has an owner: "Seat {number} was given to {owner's full name, else
// username} after this page opened. Choose another seat for {the row's full
// name, trimmed}."
inline constexpr char kGivenSincePageOpened[] =
    "Seat {} was given to {} after this page opened. Choose another seat for {}.";

// What end_seat_learners ended.
struct TenureEnded {
  std::size_t signIns = 0;  // learner-table entries removed
  std::size_t exams = 0;    // running exams submitted
};

// The reasons the learners of a seat are told when end_seat_learners ends
// their sign-ins: `sitting` when it found a running exam to end (of the
// tenure, when given), else `otherwise` (none: no reason).
struct EndReasons {
  std::optional<App::SignInEnded> sitting;
  std::optional<App::SignInEnded> otherwise;
};

// Ends the seat's learners, with the seat marked as ending them
// (App::begin_ending_seat: no learner start passes its last check
// meanwhile, also one already waiting for the lock) and holding the seat's
// learner start lock (App::start_locks): looks for the seat's running learner exam
// (of `tenure` only, when given), then signs the learners of the seat out
// (only those of `tenure`'s era, when given; each token's reason, chosen
// from `why` by whether an exam was found, kept for its learner,
// App::drop_seat_learners), holding the seat's entry of App::pin_locks as a
// PIN change does; then submits each running exam found automatically; it
// keeps the username and era of the one who sat it. So an exam started by a
// request that was past its last check when the seat was marked is stored
// before the look and submitted here (her learners told the `sitting`
// reason), and any other is refused. A submission that fails is logged and left
// (not counted); a store read that fails is thrown. Takes no door pass: the
// caller holds one, or runs where none may be taken (the check-in). Nothing
// that holds a start lock waits for a check-in, so the check-in may end
// learners under its own lock.
awaitable<TenureEnded> end_seat_learners(std::shared_ptr<App> app, std::string seat_id,
                                         std::optional<db::Tenure> tenure, EndReasons why);

// Settles the owner a seat is leaving: end_seat_learners for every learner
// and running exam of the seat. When the seat passed to another student
// (`handover.newUsername`), her learners are told so
// (App::SignInEnded::seat_given) and her username is noted as given away
// (App::note_seat_given_away); a seat left empty tells them no reason.
awaitable<void> settle_old_owner(std::shared_ptr<App> app, db::Handover handover);

// Seat assignment, fenced against resets (App::reset_count read first; each
// group of writes below holds a pass from enter_unless_reset, so a reset
// that came in between ends the call with kSignedOutMeanwhile and nothing
// more written):
//   1. "NEEDS_PASSWORD" without a cloud session; "The username {} is in two
//      rows." when two rows, as sent, share a username, and kSeatInTwoRows
//      when two rows name one seat (nothing marked or sent);
//   2. every seat the rows name is marked as being given
//      (App::mark_seats_given, which raises the seats' write counts) until
//      the call ends, however it ends: its learners stay signed in but are
//      refused (409 SEAT_CHANGING) and nobody signs in to it. A seat marked
//      already by another assignment refuses the whole call with
//      kBeingGivenAlready, and one whose PIN reset or spelling request is
//      under way with kSeatBeingEdited, nothing changed. Only then are the
//      owners read:
//      every named seat that has an owner (a stored username) is leaving
//      her, whatever username its row names (the cloud may answer another
//      student under the same name). With `empty_only`, the first such seat
//      (in row order) refuses the whole call with kGivenSincePageOpened
//      (the page that sends it listed the seat as empty). Else, before the
//      cloud hears of them and
//      with nothing changed: a seat holding a running learner exam refuses
//      the whole call with kSittingAnExam (the first in row order); while
//      those seats have finished results not yet sent, check-ins
//      (sync::check_ins_while_unsent_falls, going on while the unsent
//      results of all seats fall), then the door passed (a reset that ended
//      them is said as kSignedOutMeanwhile); a seat that still has one
//      refuses the whole call with kResultsOfOldOwner (the first in row
//      order);
//   3. desktopSeatsAssign (on cloud_client_unless_reset, so no request of a
//      give begun before a reset goes out after it) with this computer's
//      device id and seat_assign_rows; the reply's seats, each at its first occurrence
//      only (first_of_each_seat), their write counts and those of the
//      named seats raised (so no check-in whose request left before stores
//      them from its reply), stored in one upsert_seats (which clears
//      the PIN and raises the owner era of each seat that changes hands),
//      each seat it reports as changing hands settled (settle_old_owner:
//      the old owner's sign-ins end here);
//   4. for each of them in reply order: a new PIN (drawn from `rng` in reply
//      order; its hash made on the hashing pool while the seat before is
//      stored, one seat ahead at most) stored by replace_seat_pin, which
//      signs out the learners of the seat ("seat vanished" when the seat is
//      gone); the usage event seat_assigned {"username"} and the activity
//      line "Seat {} given to {}." (failures of both ignored); the seat read
//      back ("seat vanished" when gone) and its credential.
// PINs go to the seats of the reply, not of the request. A refusal in 1 or
// 2, or by the cloud in 3, leaves every seat, PIN, exam and sign-in as it
// was. A later failure ends the call; what was done before it stays. A
// reset that ends the call once its request has gone to Vellix (the call
// cut short under way, or the reset met at the door afterwards) is said
// with cloud::kEndedBySignOutAfterSending: Vellix may have recorded the
// give. Any other failure once Vellix has answered is said with
// kGiveRecordedNotStored (Vellix has the seats; this computer does not).
awaitable<std::vector<records::SeatCredential>> assign_seats(std::shared_ptr<App> app,
                                                             std::vector<records::NewOwner> rows, Random& rng,
                                                             bool empty_only = false);

// A spelling request: the seat marked as being edited
// (mark_seat_edited: kBeingGivenAlready while a give has it, and
// kSeatBeingEdited while another reset or spelling request has it, nothing
// sent; a give that names it meanwhile is refused); the seat read (its
// owner era, when this computer has it); desktopSeatChangeRequest
// {s: seat id, k: "spelling", n: new_name trimmed, r: reason as given or
// null} on cloud_client_unless_reset; then, holding a pass from
// enter_unless_reset, the seat's spellingJson alone is set to the
// SpellingRequest {reply's requestedName, or new_name exactly as received;
// reply's status}, the seat's write count raised just before (so no
// check-in whose request left before stores the seat from its reply): an
// owner a check-in stored meanwhile stays. Only while the seat's owner era
// is still the one read at the start (asked in the same writer job): a seat
// given to another student meanwhile stores nothing and fails with
// kGivenAwayDuringSpelling. "Seat not found." when this computer has no
// such seat (after the cloud recorded the request). The view of the seat
// read again inside the door ("seat vanished" when gone), without practice
// figures. A reset that came since the call began is said with
// kSignedOutMeanwhile before the request went, and with
// cloud::kEndedBySignOutAfterSending after; a store or read that fails
// after Vellix recorded the request with kSpellingRecordedNotStored.
awaitable<records::SeatView> request_spelling_change(std::shared_ptr<App> app, std::string seat_id,
                                                     std::string new_name, std::optional<std::string> reason);

}  // namespace vellix::centre
