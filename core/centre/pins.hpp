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
#include "records/seat.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::centre {

inline constexpr char kSeatNotFound[] = "Seat not found.";
inline constexpr char kSeatEmpty[] = "This seat is empty.";
inline constexpr char kSeatVanished[] = "seat vanished";

// The notes of a PIN reset that asked for a new website password.
inline constexpr char kNoteNeedsInternet[] =
    "The PIN is reset. A new website password needs the internet; try again when this computer is online.";
inline constexpr char kNotePasswordFailed[] =
    "The PIN is reset. The website password could not be changed: {}";

// The error for a seat that is gone when work that read `seen` from
// App::reset_count() before its first wait reads it back: kSignedOutMeanwhile
// when a reset has begun since (it cleared the seat), else kSeatVanished.
Error seat_vanished(const App& app, std::uint64_t seen);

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
// is dropped here) or reads the new hash. Gives whether the seat exists
// (save_seat_pin). Fails with the store's error.
awaitable<bool> replace_seat_pin(std::shared_ptr<App> app, std::string seat_id, std::string hash);

// The PIN reset of one assigned seat, in this order:
//   "Seat not found." / "This seat is empty." (no username) with nothing
//   changed; new_pin and its hash (on the hashing pool); then, holding a
//   pass from enter_unless_reset (kSignedOutMeanwhile, nothing written, when
//   a reset came since the call began), replace_seat_pin ("seat vanished",
//   nothing written, when the seat is gone) and the usage event pin_reset
//   (failure ignored);
//   when `website`: with App online and a cloud session,
//   desktopSeatWebsitePassword (its password, or a note for the
//   "ACCOUNT_CLAIMED" refusal or any other failure), else the
//   needs-the-internet note; the seat read again holding a pass from
//   enter_unless_reset (kSignedOutMeanwhile when a reset came since the call
//   began: a sign-out also ends the website-password request; "seat
//   vanished" when gone); the credential (view without practice figures,
//   PIN, password, note).
// A failed website-password request never fails the reset.
awaitable<records::SeatCredential> reset_seat_pin(std::shared_ptr<App> app, std::string seat_id, bool website,
                                                  Random& rng);

}  // namespace vellix::centre
