#pragma once
// What every authenticated learner request reads, in one read job: the two
// settings of the centre check and, for the signed-in learner's seat, the
// seat row with the learner's own practice figures on it. One job instead
// of four keeps a busy room's heartbeats from queueing behind each other on
// the read pool.
//
// Thread-safety: may be called from any task; the call owns its arguments.

#include <exception>
#include <optional>
#include <string>

#include "db/engine.hpp"
#include "db/schema.hpp"
#include "db/sessions.hpp"

namespace vellix::db {

struct LearnerRequestReads {
  std::optional<std::string> mode;       // the setting `mode`
  std::optional<std::string> setupDone;  // the setting `setupDone`
  // Read only when a seat id was given: the seat (none when it is gone) and,
  // when there is one, its practice figures (of the tenure only, when one
  // was given).
  std::optional<Seat> seat;
  PracticeCount practice;
  // The failure of the seat part, kept apart so that the caller can answer
  // the centre check (which comes first) before it; null when it read.
  std::exception_ptr seat_error;
};

// Reads the settings, then, when `seatId` is given, the seat and its
// practice figures, counting only the sessions of `tenure` on the seat
// when one is given. A failing settings read fails the call; a failing seat
// read is handed back in seat_error.
awaitable<LearnerRequestReads> learner_request_reads(Db db, std::optional<std::string> seatId,
                                                     std::optional<Tenure> tenure = std::nullopt);

}  // namespace vellix::db
