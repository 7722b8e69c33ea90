#pragma once
// Bodies of the room commands, with which the centre watches and manages the
// learners in its room: who is signed in and how far each is (`live`),
// ending a seat's exam and signing its learners out (`end_learner`), and
// the finished exams learners sat here (`centre_results`). They read App's
// table of signed-in learners, the store and the session timers; no cloud
// call is made.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/json_decl.hpp"
#include "records/remote_exam.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::commands {

// One signed-in learner as `live` shows it. The last four members are null
// when the learner has no running exam.
struct LiveLearner {
  std::string seatId;
  std::string fullName;  // as taken from the seat at sign-in
  std::string username;
  std::string machine;                   // "{device kind} at {address}"
  std::string since;                     // sign-in time, RFC 3339 ("+00:00")
  std::string lastSeen;                  // last authenticated request, RFC 3339 ("+00:00")
  std::optional<std::string> exam;       // "JAMB", "WAEC" or "AI Predicted JAMB 2027", " · {year}" added
  std::optional<std::int64_t> answered;  // questions with a chosen option or a typed answer, each once
  std::optional<std::int64_t> total;     // question ids of the exam
  std::optional<double> remainingSec;    // never below 0
  std::int64_t ownerEra = 0;             // the seat's owner era of the sign-in (see db::Tenure)

  bool operator==(const LiveLearner&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("LiveLearner", required("seatId", &LiveLearner::seatId),
                  required("fullName", &LiveLearner::fullName), required("username", &LiveLearner::username),
                  required("machine", &LiveLearner::machine), required("since", &LiveLearner::since),
                  required("lastSeen", &LiveLearner::lastSeen), optional("exam", &LiveLearner::exam),
                  optional("answered", &LiveLearner::answered), optional("total", &LiveLearner::total),
                  optional("remainingSec", &LiveLearner::remainingSec),
                  required("ownerEra", &LiveLearner::ownerEra));
  }
};

// `live` {}: every signed-in learner with their own running learner exam on
// the seat (of their tenure: not one a former owner of the seat left
// running), ordered by fullName (bytes, stable). The table is copied under its lock
// and the store read afterwards. Columns of the exam that do not read count
// as empty and a configuration that does not read as "JAMB" without a
// year; a typed answer of white space only is not an answer. Fails only
// when a running exam cannot be read.
awaitable<std::vector<LiveLearner>> live(std::shared_ptr<App> app);

// `end_learner` {seatId, ownerEra?}: signs out every learner of the seat
// and submits the seat's running learner exams automatically (each ends
// "auto_submitted" with its result; a failing submission is ignored;
// centre::end_seat_learners), then appends the usage entry
// "session_ended_by_admin" (its failure ignored), also for a seat that
// matches nothing. A learner whose exam was ended (one found under the
// seat's start lock, so also one her start stored just before) is told so
// (App::SignInEnded::exam_ended); with none, no reason. With `owner_era`
// (the era of the owner the page showed), only that owner's sign-ins and
// exam are ended, and nothing at all, with nothing written, when the seat
// is not stored (kSeatNoLongerHere; this computer no longer knows its
// number) or its era differs (kSeatChangedHands by
// its number, then " {new owner's full name, else username} has it now."
// when it has an owner). Gives the number of learner entries removed.
// Fails when the running exam cannot be read (nothing changed then). Runs
// inside App's door: while a reset holds it closed it waits.
inline constexpr char kSeatNoLongerHere[] = "This seat is no longer at this centre.";
inline constexpr char kSeatChangedHands[] = "Seat {} has changed hands since this page showed it.";
awaitable<std::int64_t> end_learner(std::shared_ptr<App> app, std::string seat_id,
                                    std::optional<std::int64_t> owner_era = std::nullopt);

// `centre_results` {}: the finished learner exams of this centre, newest
// first, at most 5000; never the desktop's own.
awaitable<std::vector<records::PastResult>> centre_results(std::shared_ptr<App> app);

}  // namespace vellix::commands
