#pragma once
// The learner routes outside a running exam: the learner's own seat with the
// centre's name and the latest results (GET /api/me), the learner's past
// results (GET /api/results) and one exam with its corrections (GET
// /api/results/:id). Results are the learner's own: sessions of the seat
// with the learner's username, never those of a former owner of the seat.
// They only read: nothing here writes to the store or starts a timer, and
// no cloud call is made.
//
// Thread-safety: plain functions; each call owns what it keeps.

#include "runtime/runtime.hpp"
#include "server/http_message.hpp"
#include "server/router.hpp"

namespace vellix::server {

// GET /api/me: {centreName, recent, seat} as one generic object, so that
// its members and the members of every object inside it come out in
// ascending byte order: `recent` the learner's ten newest finished exams on
// the seat, `seat` the seat view with the learner's practice figures. 500
// when the past results cannot be read; an unreadable centre shows an empty
// name.
awaitable<Response> api_me(Call call);

// GET /api/results: the learner's finished exams on the seat, newest first
// (at most 200), each row in its record's member order; 500 when they
// cannot be read.
awaitable<Response> api_results(Call call);

// GET /api/results/:id: the view of one of the learner's own sessions, each
// correction's picture as a path of this server when the picture is here.
// An exam written elsewhere has no session here and so is 404. 500 ERROR
// when a read or the view fails, and "Exam not found." when the session is
// gone by the second read.
awaitable<Response> api_result_detail(Call call);

}  // namespace vellix::server
