#pragma once
// The centre's seats as the desktop manages them: the seat list with
// practice figures, seat assignment (owners sent to the cloud, a new PIN for
// every seat it returns) and spelling requests.
//
// Thread-safety: plain functions; each call owns its arguments. A `Random&`
// must outlive the awaited call.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "records/seat.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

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

// The reply's seats with every seat after its first occurrence left out
// (each one left out is logged as a warning).
std::vector<records::SeatDto> first_of_each_seat(std::vector<records::SeatDto> reply);

// Seat assignment: "NEEDS_PASSWORD" without a cloud session (nothing sent);
// "The username {} is in two rows." when two rows, as sent, share a
// username (nothing sent); desktopSeatsAssign with this computer's device
// id and seat_assign_rows; the reply's seats, each at its first occurrence
// only (first_of_each_seat), stored in one upsert_seats; then for each of
// them in reply order: a new PIN (drawn from `rng` in reply order; its hash
// made on the hashing pool while the seat before is stored, one seat ahead
// at most) stored by replace_seat_pin, which signs out the learners of the
// seat; the usage event seat_assigned {"username"} and the activity line
// "Seat {} given to {}." (failures of both ignored); the seat read back
// ("seat vanished" when gone) and its credential. PINs go to the seats of
// the reply, not of the request. The first failure ends the call; what was
// done before it stays.
awaitable<std::vector<records::SeatCredential>> assign_seats(std::shared_ptr<App> app,
                                                             std::vector<records::NewOwner> rows,
                                                             Random& rng);

// A spelling request: desktopSeatChangeRequest {s: seat id, k: "spelling",
// n: new_name trimmed, r: reason as given or null}; then the stored seat
// ("Seat not found." when this computer has none, after the cloud recorded
// the request) gets the SpellingRequest {reply's requestedName, or new_name
// exactly as received; reply's status} in its spellingJson through
// upsert_seats; the view of the seat read again ("seat vanished" when gone),
// without practice figures.
awaitable<records::SeatView> request_spelling_change(std::shared_ptr<App> app, std::string seat_id,
                                                     std::string new_name, std::optional<std::string> reason);

}  // namespace vellix::centre
