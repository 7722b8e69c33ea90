#pragma once
// The centre's seats: as the cloud sends them (SeatDto with its
// ChangeRequestDto), as the store keeps them (db::Seat, made by
// seat_row_from_dto), as the front ends see them (SeatView, SeatCredential)
// and the rows of a seat assignment (NewOwner).
//
// Reading and writing go through records/json_form.hpp:
//   from_value<std::vector<SeatDto>>(v)     a seat list (must be an array)
//   try_from_text<SpellingRequest>(text)     a spellingJson column
//   to_text(view), to_text(credentials)      desktop and learner replies
//   from_value<std::vector<NewOwner>>(rows)  the assign_seats argument
//   to_value(rows)                           the SeatAssignInput rows for the cloud

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/secret.hpp"
#include "db/schema.hpp"
#include "records/json_decl.hpp"

namespace vellix::records {

// A request to change the spelling of a holder's name, as the cloud sends it.
struct ChangeRequestDto {
  std::string id;
  std::string seatId;
  std::string kind;  // the program only asks for "spelling"
  std::optional<std::string> requestedName;
  std::optional<std::string> reason;
  std::string status;  // the cloud's word, shown as it comes
  std::string createdAt;
  std::optional<std::string> decidedAt;

  bool operator==(const ChangeRequestDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("ChangeRequestDto", required("id", &ChangeRequestDto::id),
                  required("seatId", &ChangeRequestDto::seatId), required("kind", &ChangeRequestDto::kind),
                  optional_default("requestedName", &ChangeRequestDto::requestedName),
                  optional_default("reason", &ChangeRequestDto::reason),
                  required("status", &ChangeRequestDto::status),
                  required("createdAt", &ChangeRequestDto::createdAt),
                  optional_default("decidedAt", &ChangeRequestDto::decidedAt));
  }
};

// A seat as the cloud sends it (read from a parsed value only).
struct SeatDto {
  std::string id;
  std::int64_t number = 0;
  std::optional<std::string> studentId;
  std::optional<std::string> username;
  std::optional<std::string> fullName;
  std::optional<std::string> className;
  std::optional<std::string> assignedAt;
  std::optional<std::string> assignedBy;
  std::optional<ChangeRequestDto> spellingRequest;
  std::optional<std::string> lastPracticeAt;
  std::int64_t practices = 0;
  // Set only in a reply that has just set the holder's website password.
  std::optional<Secret> websitePassword;

  bool operator==(const SeatDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("SeatDto", required("id", &SeatDto::id), required("number", &SeatDto::number),
                  optional_default("studentId", &SeatDto::studentId),
                  optional_default("username", &SeatDto::username),
                  optional_default("fullName", &SeatDto::fullName),
                  optional_default("className", &SeatDto::className),
                  optional_default("assignedAt", &SeatDto::assignedAt),
                  optional_default("assignedBy", &SeatDto::assignedBy),
                  optional_default("spellingRequest", &SeatDto::spellingRequest),
                  optional_default("lastPracticeAt", &SeatDto::lastPracticeAt),
                  with_default("practices", &SeatDto::practices),
                  optional_default("websitePassword", &SeatDto::websitePassword));
  }
};

// Debug prints leave the website password out.
std::ostream& operator<<(std::ostream& os, const SeatDto& seat);

// A seat's latest spelling request as the spellingJson column keeps it.
struct SpellingRequest {
  std::string newName;
  std::string status;

  bool operator==(const SpellingRequest&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("SpellingRequest", required("newName", &SpellingRequest::newName),
                  required("status", &SpellingRequest::status));
  }
};

// The stored row of a cloud seat: id, number and the holder columns copied
// (absent as NULL); spellingJson the SpellingRequest {requestedName or "",
// status} of its request, NULL without one; no PIN state (upsert_seats keeps
// a stored seat's PIN state). lastPracticeAt, practices and websitePassword
// are not stored.
db::Seat seat_row_from_dto(const SeatDto& dto);

// The holder of a seat as the front ends see it.
struct SeatOwner {
  std::string fullName;
  std::string username;
  std::optional<std::string> className;
  std::string assignedAt;
  std::string assignedBy;
  std::string studentId;

  bool operator==(const SeatOwner&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("SeatOwner", required("fullName", &SeatOwner::fullName),
                  required("username", &SeatOwner::username), optional("className", &SeatOwner::className),
                  required("assignedAt", &SeatOwner::assignedAt),
                  required("assignedBy", &SeatOwner::assignedBy),
                  required("studentId", &SeatOwner::studentId));
  }
};

// A stored seat as the desktop and learners see it (written only).
struct SeatView {
  std::string id;
  std::int64_t number = 0;
  std::optional<SeatOwner> owner;
  std::optional<std::string> lastPracticeAt;
  std::int64_t practices = 0;
  std::optional<SpellingRequest> spellingRequest;
  bool pinSet = false;
  std::optional<std::string> pinLockedUntil;
  // The seat's owner era: raised each time the seat passes to another
  // student (see db::Tenure).
  std::int64_t ownerEra = 0;

  bool operator==(const SeatView&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("SeatView", required("id", &SeatView::id), required("number", &SeatView::number),
                  optional("owner", &SeatView::owner), optional("lastPracticeAt", &SeatView::lastPracticeAt),
                  required("practices", &SeatView::practices),
                  optional("spellingRequest", &SeatView::spellingRequest), required("pinSet", &SeatView::pinSet),
                  optional("pinLockedUntil", &SeatView::pinLockedUntil),
                  required("ownerEra", &SeatView::ownerEra));
  }
};

// A seat's finished sessions on this computer: how many, and the latest
// start time among them.
struct PracticeCounts {
  std::int64_t count = 0;
  std::optional<std::string> latestStartedAt;
};

// The view of a stored seat. `owner` only when the row has a username (NULL
// texts shown empty, className kept null); practice figures from `counts`
// when given, else 0 and null; spellingJson that is NULL or does not read
// shows null; pinSet when there is a pinHash; pinLockedUntil as stored,
// expired or not. Never fails.
SeatView seat_view(const db::Seat& row, const std::optional<PracticeCounts>& counts = std::nullopt);

// One result of a seat assignment or PIN reset: the seat, its new PIN in
// clear (shown once, for the slip) and a website password or a note.
struct SeatCredential {
  SeatView seat;
  Secret pin;
  std::optional<Secret> websitePassword;
  std::optional<std::string> note;

  bool operator==(const SeatCredential&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("SeatCredential", required("seat", &SeatCredential::seat), required("pin", &SeatCredential::pin),
                  optional("websitePassword", &SeatCredential::websitePassword),
                  optional("note", &SeatCredential::note));
  }
};

// Debug prints show the seat id only, never the PIN or the password.
std::ostream& operator<<(std::ostream& os, const SeatCredential& credential);

// One row of the assign_seats argument `rows`, sent on to the cloud as one
// SeatAssignInput. A row without a class has no className member at all.
struct NewOwner {
  std::string seatId;
  std::string fullName;
  std::string username;
  std::optional<std::string> className;

  bool operator==(const NewOwner&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("NewOwner", required("seatId", &NewOwner::seatId), required("fullName", &NewOwner::fullName),
                  required("username", &NewOwner::username),
                  optional_default("className", &NewOwner::className).omitted_when_absent());
  }
};

}  // namespace vellix::records
