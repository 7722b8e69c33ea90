/*
 * Maps a cloud seat into its stored row, and a stored row into the view the front ends get. Debug
 * printing stops at chosen fields. seat_row_from_dto re-encodes the spelling request as
 * spellingJson text, which seat_view reads back leniently.
 */
#include "records/seat.hpp"

#include "records/json_form.hpp"

namespace vellix::records {

db::Seat seat_row_from_dto(const SeatDto& dto) {
  db::Seat row;
  row.id = dto.id;
  row.number = dto.number;
  row.studentId = dto.studentId;
  row.username = dto.username;
  row.fullName = dto.fullName;
  row.className = dto.className;
  row.assignedAt = dto.assignedAt;
  row.assignedBy = dto.assignedBy;
  if (dto.spellingRequest) {
    // Only requestedName, with an absent name stored as "", and status are kept. The request's id,
    // reason and dates are dropped.
    SpellingRequest request{dto.spellingRequest->requestedName.value_or(""), dto.spellingRequest->status};
    row.spellingJson = json_form::to_text(request);
  }
  return row;
}

SeatView seat_view(const db::Seat& row, const std::optional<PracticeCounts>& counts) {
  SeatView view;
  view.id = row.id;
  view.number = row.number;
  // A row without a username gets no owner even if other holder columns are set.
  if (row.username) {
    view.owner = SeatOwner{row.fullName.value_or(""),   *row.username,
                           row.className,               row.assignedAt.value_or(""),
                           row.assignedBy.value_or(""), row.studentId.value_or("")};
  }
  if (counts) {
    view.practices = counts->count;
    view.lastPracticeAt = counts->latestStartedAt;
  }
  // try_from_text leaves spellingRequest null when the text does not read, so a bad column never
  // fails the view.
  if (row.spellingJson) view.spellingRequest = json_form::try_from_text<SpellingRequest>(*row.spellingJson);
  view.pinSet = row.pinHash.has_value();
  view.pinLockedUntil = row.pinLockedUntil;
  view.ownerEra = row.ownerEra;
  return view;
}

std::ostream& operator<<(std::ostream& os, const SeatDto& seat) {
  return os << "SeatDto{id: " << seat.id << ", number: " << seat.number
            << ", username: " << seat.username.value_or("") << "}";
}

std::ostream& operator<<(std::ostream& os, const SeatCredential& credential) {
  return os << "SeatCredential{seat: " << credential.seat.id << ", pin: " << credential.pin << "}";
}

}  // namespace vellix::records
