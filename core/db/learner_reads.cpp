/*
 * Runs both settings reads and, given a seat id, the seat and practice reads in one read job;
 * settings failures escape it, while seat failures land in seat_error.
 */
#include "db/learner_reads.hpp"

#include "db/seats.hpp"
#include "db/settings.hpp"

namespace vellix::db {

awaitable<LearnerRequestReads> learner_request_reads(Db db, std::optional<std::string> seatId,
                                                     std::optional<Tenure> tenure) {
  auto query = [seatId = std::move(seatId), tenure = std::move(tenure)](Connection& conn) {
    LearnerRequestReads out;
    out.mode = read_setting(conn, setting::kMode);
    out.setupDone = read_setting(conn, setting::kSetupDone);
    if (seatId) {
      try {
        out.seat = read_seat_by_id(conn, *seatId);
        if (out.seat) out.practice = read_seat_practice_count(conn, *seatId, tenure);
      } catch (...) {
        // Dropping the seat keeps a failed practice read from leaving behind a seat that looks
        // fully read.
        out.seat.reset();
        out.seat_error = std::current_exception();
      }
    }
    return out;
  };
  co_return co_await db.read(std::move(query));
}

}  // namespace vellix::db
