#pragma once
// Seat PINs: drawing a new one, storing its hash for a seat, and the PIN
// reset of one seat (with an optional new learner website password).
//
// A PIN is four ASCII digits, leading zeros kept. Only its Argon2id hash is
// stored; the clear PIN leaves the program once, in the reply of the command
// that drew it. Hashing runs on the hashing pool (state/pin_hashing.hpp),
// never on an async worker.
//
// Thread-safety: plain functions; each call owns its arguments. A `Random&`
// must outlive the awaited call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "db/engine.hpp"
#include "db/seats.hpp"
#include "records/seat.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"

namespace vellix::centre {

inline constexpr char kSeatNotFound[] = "Seat not found.";
inline constexpr char kSeatEmpty[] = "This seat is empty.";
inline constexpr char kSeatVanished[] = "seat vanished";

// The notes of a PIN reset that asked for a new website password.
inline constexpr char kNoteNeedsInternet[] =
    "The PIN is reset. A new website password needs the internet; try again when this computer is online.";
inline constexpr char kNotePasswordFailed[] =
    "The PIN is reset. The website password could not be changed: {}";

// The refusal of a PIN reset whose seat changed hands (its owner era rose)
// between the reset's read of the seat and its store: "Seat {number}
// changed hands while its PIN was being reset. Reset it again."
inline constexpr char kChangedHandsDuringReset[] =
    "Seat {} changed hands while its PIN was being reset. Reset it again.";

// The same once its website-password request had gone to Vellix: the seat
// is another student's now, so resetting it again would reset hers.
inline constexpr char kGivenAwayDuringReset[] =
    "Seat {} was given to another student while its PIN was being reset, so no slip is shown. Vellix may "
    "have made a new website password for the former owner.";

// Throws the error for a seat that is gone when work that read `seen` from
// App::reset_count() before its first wait reads it back:
// kSignedOutMeanwhile (ResetCameBetween) when a reset has begun since (it
// cleared the seat), else kSeatVanished.
[[noreturn]] void seat_vanished(const App& app, std::uint64_t seen);

// The seat read back, holding a pass from enter_unless_reset, by work that
// read `seen` before its first wait: a reset that came meanwhile is waited
// for and said, never a seat read before it cleared it (seat_vanished when
// it is gone).
awaitable<db::Seat> read_seat_back(std::shared_ptr<App> app, std::string seat_id, std::uint64_t seen);

// How a seat is named in a refusal: its number when this computer has the
// seat, else its id. Fails with the read's error.
awaitable<std::string> seat_name(std::shared_ptr<App> app, std::string seat_id);

// Throws the refusal of marking that `refused` names (its refused_by):
// kSeatBeingEdited when a PIN reset or spelling request has the seat, else
// kBeingGivenAlready (both centre/seats.hpp), by the seat's number (its id
// when this computer does not have it).
awaitable<void> refuse_busy(std::shared_ptr<App> app, const App::SeatMarks& refused);

// Marks the seat as being edited (App::mark_seat_edited) for a PIN reset or a
// spelling request, or throws kBeingGivenAlready (centre/seats.hpp) naming it
// when a give has it, and kSeatBeingEdited when another reset or spelling
// request has it.
awaitable<App::SeatMarks> mark_seat_edited(std::shared_ptr<App> app, const std::string& seat_id);

// For work whose request has gone to Vellix (or may have): runs `step` and
// says a reset that ends it (met at the door, or its cloud call ended under
// way) with cloud::kEndedBySignOutAfterSending, since Vellix may keep what
// it was asked; other failures pass unchanged.
template <class T>
awaitable<T> said_as_sent(awaitable<T> step) {
  try {
    co_return co_await std::move(step);
  } catch (const Error& e) {
    if (!e.find<ResetCameBetween>() && !e.find<cloud::EndedUnderWay>()) throw;
  }
  throw cloud::EndedAfterSending();
}

// The failures of work whose request Vellix has recorded, when this
// computer then cannot store (or read back) what it answered: `recorded`,
// with the failure's text in place of its {}, says so (never that nothing
// happened). Work a reset ended passes unchanged.
inline constexpr char kGiveRecordedNotStored[] =
    "Vellix has recorded the seats, but this computer could not store them ({}). Check in to bring them "
    "here, then reset each seat's PIN for its slip.";
inline constexpr char kSpellingRecordedNotStored[] =
    "Vellix has recorded the spelling request, but this computer could not store it ({}). Check in to bring "
    "it here.";
inline constexpr char kPasswordAskedSeatUnread[] =
    "The PIN is reset, but this computer could not read the seat back ({}) after Vellix was asked for a "
    "website password, so no slip is shown. Reset the PIN again for a slip.";
template <class T>
awaitable<T> stored_after_recording(awaitable<T> step, const char* recorded) {
  try {
    co_return co_await std::move(step);
  } catch (const Error& e) {
    if (cut_by_reset(e)) throw;
    throw Error(fmt::format(fmt::runtime(recorded), e.display()));
  } catch (const std::exception& e) {
    throw Error(fmt::format(fmt::runtime(recorded), e.what()));
  }
}

// The host of the learner website, as the build sets it.
std::string_view learner_website_host();

// "The PIN is reset. This student has already chosen their own website
// password, so only the PIN changed. They can reset it on {host}."
std::string account_claimed_note();

// True for the 24 texts never issued: four equal digits, and four digits
// each one more (or each one less) than the one before, without wrapping.
bool is_patterned_pin(std::string_view pin);

// Four bytes of `rng` read as a little-endian unsigned 32-bit number, modulo
// 10000, zero-padded to four digits; drawn again while is_patterned_pin.
// Never fails.
std::string new_pin(Random& rng = os_random());

// One writer job: sets the seat's pinHash to `hash` (NULL when none),
// pinFails to 0, pinLockedUntil to NULL and updatedAt to the clock's time.
// Gives whether the seat exists: an id that matches no row is no error and
// changes nothing. `clock` must be safe to read from the writer thread.
awaitable<bool> save_seat_pin(db::Db db, std::string seat_id, std::optional<std::string> hash,
                              ClockPtr clock = system_clock_ptr());

// Holding the seat's entry of App::pin_locks (as a learner sign-in holds it
// from its PIN check to its token), stores `hash` as the seat's PIN
// (save_seat_pin) and signs every learner of the seat out; so a sign-in with
// the old PIN that was already running either finished before (and its token
// is dropped here) or reads the new hash. With `era`, nothing is stored
// (and nobody signed out) unless the seat's owner era is still `era`, asked
// in the same writer job. With `why`, the learners signed out are told it
// (App::drop_seat_learners). Fails with the store's error.
enum class PinStored { stored, no_seat, other_era };
awaitable<PinStored> replace_seat_pin(std::shared_ptr<App> app, std::string seat_id, std::string hash,
                                      std::optional<std::int64_t> era = std::nullopt,
                                      std::optional<App::SignInEnded> why = std::nullopt);

// The PIN reset of one assigned seat, in this order:
//   the seat marked as being edited (mark_seat_edited: kBeingGivenAlready
//   while a give has it, nothing changed; a give that names it meanwhile is
//   refused); "Seat not found." / "This seat is empty." (no username) with
//   nothing changed; new_pin and its hash (on the hashing pool); then,
//   holding a pass from enter_unless_reset (kSignedOutMeanwhile, nothing
//   written, when a reset came since the call began), replace_seat_pin for
//   the owner era read at the start ("seat vanished" when the seat is gone,
//   kChangedHandsDuringReset when it has changed hands since; nothing
//   written either way) and the usage event pin_reset (failure ignored);
//   when `website`: with App online and a cloud session,
//   desktopSeatWebsitePassword on cloud_client_unless_reset (its password,
//   or a note for the "ACCOUNT_CLAIMED" refusal or any other failure), else
//   the needs-the-internet note; the seat read again holding a pass from
//   enter_unless_reset (when a reset came since the call began: a sign-out
//   also ends the website-password request; kEndedBySignOutAfterSending
//   when that request had gone to Vellix, else kSignedOutMeanwhile; "seat
//   vanished" when gone); the credential (view without practice figures,
//   PIN, password, note).
// A failed website-password request never fails the reset.
awaitable<records::SeatCredential> reset_seat_pin(std::shared_ptr<App> app, std::string seat_id, bool website,
                                                  Random& rng);

}  // namespace vellix::centre
