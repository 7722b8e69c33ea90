#pragma once
// The check-in: the program's one regular exchange with the cloud. One
// desktopCheckIn mutation carries this computer's signed device record, the
// usage-log rows the cloud has not acknowledged and the finished sessions it
// has not yet received; the reply brings back the account, the centre and
// its seats, acknowledgements, theory marks, results written elsewhere and
// the pack catalogue, which are stored here.
//
// Check-ins run one at a time (App::check_in_lock), whoever starts them: the
// automatic rule, the check_in command, re-authentication, centre stop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "records/check_in.hpp"
#include "runtime/runtime.hpp"
#include "sync/cloud_session.hpp"

namespace vellix {
class App;
}

namespace vellix::sync {

// At most this many usage rows and sessions go out with one check-in; a
// larger backlog drains over several, oldest first.
inline constexpr std::int64_t kCheckInUsageLimit = 2000;
inline constexpr std::int64_t kCheckInResultLimit = 100;

// The text of a cloud session that is missing or was refused.
inline constexpr char kNeedsPassword[] = "NEEDS_PASSWORD";

// What one check-in sent, so that the reply acknowledges nothing else, and
// the seats' write counts as its request left (App::seat_write_counts), so
// that its reply stores no seat written since.
struct SentBatch {
  std::unordered_set<std::string> sessions;  // ids of the results sent
  std::optional<std::int64_t> highest_seq;   // of the usage rows sent; none when none went out
  std::unordered_map<std::string, std::uint64_t> seat_writes = {};  // App::SeatWriteCounts
};

// Runs one check-in. Holds the check-in lock for the whole run (waiting for
// a running one to end first). Fails with "NEEDS_PASSWORD" when no cloud
// session is held; with the store's error when the usage rows or the
// sessions cannot be read (nothing is sent then); with the cloud call's
// error; with the first failing step of applying the reply. A session that
// cannot be made into an upload is logged ("result {} not uploadable: {}",
// target vellix_core::sync), left out and stays unsent. When the cloud
// refuses the session ("UNAUTHENTICATED") the token held in memory is
// dropped (the stored one is left) and the run fails with "NEEDS_PASSWORD".
// Sets App's online flag on success only.
awaitable<CheckInSummary> run_check_in(std::shared_ptr<App> app);

// What check_ins_while_unsent_falls leaves: the results still unsent, and
// the error text of the check-in that failed, when one did.
struct UnsentAfterCheckIns {
  std::int64_t left = 0;
  std::optional<std::string> failure;
};

// A count of finished results not yet sent (all of them, or those of some
// seats). It must own everything it uses.
using UnsentCount = std::function<awaitable<std::int64_t>()>;

// Sends results until none of `wanted` (by default `unsent` itself) is
// left, each check-in carrying at most kCheckInResultLimit, oldest first of
// all seats: while `wanted` gives more than none, a check-in (run_check_in),
// then the counts again; it stops when `wanted` gives none, when a check-in
// failed, or when `unsent` did not fall. So results wanted behind an older
// backlog of others go out once the backlog has. `left` is what `wanted`
// gives at the end. Fails only when a count cannot be read. Takes the
// check-in lock for each check-in, so the caller must not hold it.
awaitable<UnsentAfterCheckIns> check_ins_while_unsent_falls(std::shared_ptr<App> app, UnsentCount unsent,
                                                            UnsentCount wanted = nullptr);

// Stores a check-in reply, strictly in this order, each write awaited before
// the next step: lastCheckInAt (now); the account; the centre and its seats
// (upsert_seats, which clears the PIN of a seat that changes hands; a seat
// whose write count has changed since `sent.seat_writes` was taken, because
// a seat assignment or a spelling request wrote it or is writing it, is
// left out, decided inside the store's writer job, and the next check-in
// brings it; seatsUpdated still counts every seat of the reply), then
// each seat that changed hands settled (centre::settle_old_owner, with no
// door pass: this runs under the check-in lock, and inside a stop's closed
// door); result acknowledgements; the usage acknowledgement; results written
// elsewhere (kind "personal" only); theory marks; the catalogue; then the
// count of downloaded packs with an update and a summary line in the
// activity list. A failing step ends it with that error (earlier steps stay
// done), except the theory marks of one session (logged as "theory marks for
// {}: {}", target vellix_core::sync) and the summary line (dropped).
//
// Acknowledgements count only for what `sent` holds: a result is marked
// uploaded only when its session went out with this check-in (every
// acknowledgement still counts in resultsSent), and usage rows are
// acknowledged up to usageAckSeq but never past the highest seq sent
// (none when no row went out). So a cloud that answers beyond what it
// received cannot mark a running session, or rows it never saw, as done.
awaitable<CheckInSummary> apply_check_in_reply(std::shared_ptr<App> app, records::CheckInDto reply,
                                               SentBatch sent);

// A received subject score as stored: rounded to the nearest integer, halves
// away from zero; 0 for a value that is not a number; the nearest end of the
// signed 64-bit range beyond it.
std::int64_t round_score(double score);

// The summary line of the activity list:
// "Connected to Vellix: {} result{} sent, {} seat{} checked." with "s" unless
// the count is exactly 1.
std::string check_in_summary_line(std::int64_t results, std::int64_t seats);

}  // namespace vellix::sync
