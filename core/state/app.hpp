#pragma once
// The core's shared state: one App per process, built by core start and
// shared by reference count among the command tasks, the local server, the
// timekeeper and the start-up task for the life of the process.
//
// Thread-safety: every member function may be called from any thread. Each
// in-memory table sits behind its own plain mutex; an operation locks
// exactly one of them, never across a wait, and never two at once. The
// fields set at construction never change. `check_in_lock`, `session_locks`,
// `start_locks`, `pin_locks` and `unlock_lock` are the only locks held across
// asynchronous waits; `door` is held open across them.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/picture_fetch.hpp"
#include "crypto/seal.hpp"
#include "db/engine.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "exam/open_pack.hpp"
#include "exam/pack_use.hpp"
#include "lan/firewall.hpp"
#include "lan/lan_info.hpp"
#include "lan/presence.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/door.hpp"
#include "runtime/keyed_mutex.hpp"
#include "runtime/runtime.hpp"
#include "state/limits.hpp"

namespace vellix {

// The monotonic clock behind an interface so that tests control it. Session
// timers use it, so a change of the wall clock neither adds nor removes
// exam time.
class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() const = 0;
};

using MonotonicClockPtr = std::shared_ptr<const MonotonicClock>;

// std::chrono::steady_clock.
const MonotonicClock& monotonic_clock();
MonotonicClockPtr monotonic_clock_ptr();

// The timing of one running session.
struct SessionTimer {
  double base_seconds = 0;             // seconds already used when timing started
  MonotonicClock::time_point started;  // when timing started
  // base_seconds plus the time since `started`, to the nanosecond.
  double seconds_at(MonotonicClock::time_point now) const;
};

// One signed-in learner of the centre, keyed by its token.
struct LearnerSession {
  std::string seatId;
  std::string username;
  std::string fullName;
  std::string machine;  // "{device kind} at {address}"
  SysTime since;
  SysTime lastSeen;
  // The seat's owner era when the learner signed in: the sign-in acts for
  // that owner only, and ends (401) once the seat has passed to another.
  std::int64_t ownerEra = 0;
  bool operator==(const LearnerSession&) const = default;

  // Whose exams on the seat are this learner's.
  db::Tenure tenure() const { return db::Tenure{ownerEra, username}; }
};

// What a learner hears while the seat is being given to another student.
inline constexpr char kSeatChanging[] = "This seat is being given to another student. Ask the centre.";

class App {
 public:
  // What core start has ready when it builds the App.
  struct Parts {
    db::Db db;
    std::string device_id;
    std::filesystem::path data_dir;
    std::filesystem::path pictures_dir;
    std::string version;
    crypto::SigningKey device_key;
    crypto::Key32 data_key{};
    std::uint16_t port = 0;
    ClockPtr clock = system_clock_ptr();
    MonotonicClockPtr monotonic = monotonic_clock_ptr();
    cloud::PictureLimits picture_limits{};
    LimitOptions limits{};
    // How long a reset waits for the work inside the door to finish.
    std::chrono::milliseconds reset_wait_limit = std::chrono::seconds(30);
  };

  // Every table empty, no cloud token, locked and offline. Wipes the data
  // key of `parts`.
  explicit App(Parts parts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- set at start, never changed ------------------------------------
  db::Db db;
  const std::string device_id;  // 32 lower-case hex characters
  const std::filesystem::path data_dir;
  const std::filesystem::path pictures_dir;  // data_dir / "pictures"
  const std::string version;
  const crypto::SigningKey device_key;
  const crypto::Key32 data_key;
  const std::uint16_t port;
  // What one pack download's pictures may take of the network and the disk.
  const cloud::PictureLimits picture_limits;
  const std::chrono::milliseconds reset_wait_limit;

  // ---- flags, read and written without a lock --------------------------
  std::atomic<bool> unlocked{false};  // memory-only unlock of the app lock
  std::atomic<bool> online{false};    // result of the last online probe

  // Held for the whole of a check-in so that only one runs at a time, and
  // for the whole of the local reset (account/reset.hpp), so that no
  // check-in writes the signed-out account back after it. Not re-entrant:
  // whoever holds it must not start a check-in or the reset meanwhile.
  AsyncMutex check_in_lock;

  // Held by a reset (account/reset.hpp) from before it raises the cloud
  // cancel to its end, however it ends, with the kind of reset it is noted
  // in last_reset_kind(): work that a reset cut short waits for it here to
  // learn whether the reset went ahead (answer_cut_work). Resets take it one
  // at a time.
  AsyncMutex reset_lock;
  enum class ResetKind { sign_out, centre_stop };
  ResetKind last_reset_kind() const { return last_reset_kind_.load(); }
  void note_reset_kind(ResetKind kind) { last_reset_kind_.store(kind); }

  // ---- cloud calls a reset ends -----------------------------------------
  // Raised by a reset from before it closes the door until it holds the
  // check-in lock (account/reset.hpp): every cloud call of the App's
  // clients (cloud_client, the check-in's own, the online probe) and every
  // picture transfer made before the raise, or under way while it is in
  // force, ends at once, so no reset, and no learner behind its closed door,
  // waits for the cloud. Clients made once it is lowered call as usual.
  cloud::CallCancel cloud_cancel() const { return cloud::CallCancel(cloud_cancel_); }
  void raise_cloud_cancel() { cloud_cancel_->raise(); }
  void lower_cloud_cancel() { cloud_cancel_->lower(); }

  // One lock per session id, held across every read-modify-write of that
  // session's row (answer, move, submission, from the desktop, a learner or
  // the timekeeper), so that overlapping changes of one session cannot undo
  // each other. Sessions of different ids never wait on each other; idle
  // ids leave the table. Lock order: a start lock before a session lock,
  // never the other way.
  KeyedAsyncMutex session_locks;
  // One lock per surface and seat (start_lock_key), held across a whole
  // session start, so that two starts of one surface and seat cannot leave
  // two sessions running; and by whoever looks for a seat's running exams
  // while the seat changes hands, so that no start slips in behind the look.
  // Lock order: start, then PIN, then session; never the other way.
  KeyedAsyncMutex start_locks;
  // One lock per seat id, held by a learner sign-in from reading the seat's
  // PIN state to writing its new failure count or issuing its token, so
  // that overlapping attempts on one seat each count against the lock-out.
  // Anything else that rewrites a seat's PIN state takes it too.
  KeyedAsyncMutex pin_locks;
  // The packs exam starts under way are reading (exam/pack_use.hpp): a
  // removal or an update of one is refused as it would be once the exam
  // runs. Shared with the store jobs that decide on a pack.
  const std::shared_ptr<exam::PackStarts> pack_starts = std::make_shared<exam::PackStarts>();

  // ---- limits no one device can wear down (state/limits.hpp) -----------
  const LimitOptions limits;
  // Learner exam starts by seat id (monotonic clock).
  RecentEvents exam_starts;
  // Failed learner sign-ins (a wrong PIN, or a username of no seat) by
  // client address, all seats together (monotonic clock).
  RecentEvents wrong_pins;
  // Held by unlock_app from reading the stored wait to storing the outcome
  // of its try, so that tries made at once each count.
  AsyncMutex unlock_lock;
  // The door to everything that writes for a learner or an exam: every
  // learner request (but the health check) from its first step to its
  // answer, every timekeeper tick and the desktop's exam commands pass it.
  // A reset (sign-out, centre stop) closes it first and waits, up to
  // reset_wait_limit, for those inside to leave, so that nothing is counted
  // or cleared while one of their writes can still land; a closed door
  // refuses learner requests and ticks and holds the commands back. The
  // door opens again when the reset ends, however it ends.
  Door door;

  // ---- seats being given, seats whose PIN or spelling is being changed,
  // and seats written by a give or a spelling request
  // One change to a seat's owner, PIN or spelling at a time. While a seat
  // assignment runs, each seat it names is marked as being given: it takes
  // no sign-in, and its learners' requests are refused without changing
  // anything (409 SEAT_CHANGING). While a PIN reset or a spelling request
  // runs, its seat is marked as being edited: that shuts nothing to the
  // seat's learner (a reset must not shut the seat to her while she sits),
  // it only keeps gives off the seat. A mark is no lock: nothing waits on
  // it. A seat is marked by one assignment at a time, and never while it is
  // being edited; an edit of a seat being given, or being edited already,
  // is refused: two resets at once would each hand out a PIN and only the
  // later one would open the seat.
  enum class SeatBusy { being_given, being_edited };
  class SeatMarks {
   public:
    SeatMarks() = default;
    SeatMarks(SeatMarks&& o) noexcept;
    SeatMarks& operator=(SeatMarks&&) = delete;
    SeatMarks(const SeatMarks&) = delete;
    SeatMarks& operator=(const SeatMarks&) = delete;
    ~SeatMarks();  // takes the marks off

    // The seat that was busy already, when marking was refused (the handle
    // then holds no mark), and what it was busy with.
    const std::optional<std::string>& refused_by() const { return refused_by_; }
    SeatBusy refused_because() const { return refused_because_; }

   private:
    friend class App;
    SeatMarks(App* app, std::vector<std::string> ids, bool edit)
        : app_(app), ids_(std::move(ids)), edit_(edit) {}
    App* app_ = nullptr;
    std::vector<std::string> ids_;
    bool edit_ = false;  // edit marks rather than give marks
    std::optional<std::string> refused_by_;
    SeatBusy refused_because_ = SeatBusy::being_given;
  };
  // Marks every seat of `seat_ids` as being given until the handle goes,
  // and raises each one's write count (below), all or none: when one of
  // them is being given or edited already, nothing changes and the handle
  // names it (refused_by, refused_because). The App must outlive the handle.
  [[nodiscard]] SeatMarks mark_seats_given(std::vector<std::string> seat_ids);
  // Marks the seat as being edited until the handle goes, unless it is
  // being given or edited already (refused_by and refused_because name it
  // then, and nothing changes). Raises no write count.
  [[nodiscard]] SeatMarks mark_seat_edited(const std::string& seat_id);
  bool seat_being_given(const std::string& seat_id) const;

  // Seats whose learners are being ended (End exam, the settling of an
  // owner a seat is leaving), counted: while one is, no learner start of
  // the seat passes its last check, so what the ending finds once it holds
  // the seat's start lock is all there is to end.
  void begin_ending_seat(const std::string& seat_id);
  void end_ending_seat(const std::string& seat_id);
  bool seat_being_ended(const std::string& seat_id) const;

  // Write counts, one per seat id, in memory only (0 for a seat never
  // counted): an assignment raises the count of the seats it names when it
  // marks them and again just before it queues its store write of the
  // seats; a spelling request raises its seat's just before it queues its
  // store write. A check-in takes them as its request leaves and, inside the
  // writer job that stores the reply's seats, leaves out each seat whose
  // count has changed since: its reply may be older than what was written
  // meanwhile, and the next check-in brings that seat.
  using SeatWriteCounts = std::unordered_map<std::string, std::uint64_t>;
  void count_seat_writes(const std::vector<std::string>& seat_ids);
  SeatWriteCounts seat_write_counts() const;
  // Whether the seat's count differs from its count in `then`.
  bool seat_written_since(const SeatWriteCounts& then, const std::string& seat_id) const;
  // Forgets every count. Called by the reset only, holding the check-in lock
  // (so no check-in holds counts taken before) with the door closed (so no
  // give or spelling request of before writes any more).
  void clear_seat_write_counts();

  // ---- resets ----------------------------------------------------------
  // How many resets have begun to clear: every reset raises it once, inside
  // its closed door, before it clears anything. Work that waits (on the
  // cloud, on hashing) and then writes account data reads it before its
  // first wait and does each group of writes holding a pass from
  // enter_unless_reset, so a reset that came in between is noticed inside
  // the door and nothing more is written. Such work reads it through
  // reset_count_outside_resets.
  std::uint64_t reset_count() const { return resets_.load(); }
  // Called by the reset only, with the door closed.
  void count_reset() { resets_.fetch_add(1); }

  // ---- LAN information, firewall status, announced mDNS host -----------
  std::optional<lan::LanInfo> lan() const;
  void set_lan(std::optional<lan::LanInfo> info);
  std::optional<lan::FirewallStatus> firewall() const;
  void set_firewall(std::optional<lan::FirewallStatus> status);
  std::optional<std::string> mdns_host() const;  // "{}.local"
  void set_mdns_host(std::optional<std::string> host);

  // ---- open-pack cache ---------------------------------------------------
  // The cached pack, none when it is not open.
  std::shared_ptr<const exam::OpenPack> find_open_pack(const std::string& pack_id) const;
  // Caches the pack, replacing any entry another open put there meanwhile.
  // Unguarded: opening a pack caches with put_open_pack_if.
  void put_open_pack(const std::string& pack_id, std::shared_ptr<const exam::OpenPack> pack);
  // Removes the pack from the cache when present. Handles already taken
  // stay valid. Advances the pack's generation, present or not.
  void forget_open_pack(const std::string& pack_id);
  // Empties the cache and advances the generation of every pack.
  void clear_open_packs();

  // The pack's cache generation: it changes at every forget_open_pack of the
  // pack and every clear_open_packs, and at nothing else. An open reads it
  // before its store reads and caches its result with put_open_pack_if, so a
  // pack replaced (and forgotten) meanwhile is not put back in its old form.
  std::uint64_t open_pack_generation(const std::string& pack_id) const;
  // Caches the pack (replacing any entry) only when its generation is still
  // `generation`; gives whether it did.
  bool put_open_pack_if(const std::string& pack_id, std::uint64_t generation,
                        std::shared_ptr<const exam::OpenPack> pack);

  // ---- session timers (monotonic clock) ---------------------------------
  // Starts timing with `base_seconds` already used; a timer that already
  // runs is left unchanged.
  void timer_start(const std::string& session_id, double base_seconds);
  // Seconds used now, or exactly `fallback` when the session is not timed.
  double timer_elapsed(const std::string& session_id, double fallback) const;
  // Removes the timer and gives the seconds used up to now; none when there
  // was no timer.
  std::optional<double> timer_stop(const std::string& session_id);
  // Every timer with its seconds used at the moment of the call, in no
  // particular order.
  std::vector<std::pair<std::string, double>> timer_snapshot() const;
  // Every timer as it stands (its base and start), in no particular order,
  // for work that measures them later with monotonic_ptr(): what an entry
  // measures at a later moment is what the running timer measures then.
  std::vector<std::pair<std::string, SessionTimer>> timer_entries() const;

  // ---- signed-in learners -------------------------------------------------
  // Inserts the entry, replacing one with the same token.
  void put_learner(const std::string& token, LearnerSession learner);
  // For a known token: sets lastSeen to now (wall clock, UTC) and gives a
  // copy carrying it. None (and no change) for an unknown token.
  std::optional<LearnerSession> touch_learner(const std::string& token);
  // A copy of the entry of a known token, left as it is (no refresh).
  std::optional<LearnerSession> find_learner(const std::string& token) const;
  // Copies of every entry, in no particular order, taken under the table's
  // lock in one go.
  std::vector<LearnerSession> learner_entries() const;
  // The first entry whose seatId equals `seat_id` exactly, with its token.
  std::optional<std::pair<std::string, LearnerSession>> learner_by_seat(const std::string& seat_id) const;
  void drop_learner_token(const std::string& token);
  // Why the centre ended a learner's sign-in, for the learner to be told.
  enum class SignInEnded {
    seat_given,  // the seat passed to another student
    exam_ended,  // the centre ended her exam (the Room's End exam)
    pin_reset,   // the centre reset the seat's PIN
  };
  // Removes every entry of the seat (only those of the seat's owner era
  // `era`, when given); gives how many were removed. With `why`, each
  // removed token's reason is kept (sign_in_ended) until the idle sign-ins
  // are dropped (drop_learners_seen_by), at most kEndedSignInsKept of them
  // (the oldest go first).
  std::size_t drop_seat_learners(const std::string& seat_id, std::optional<SignInEnded> why = std::nullopt,
                                 std::optional<std::int64_t> era = std::nullopt);
  // Why the token's sign-in was ended, when drop_seat_learners kept it.
  std::optional<SignInEnded> sign_in_ended(const std::string& token) const;
  static constexpr std::size_t kEndedSignInsKept = 4096;
  // Usernames (folded with to_lower_unicode) whose seat at this centre was
  // given to another student, so that one who signs in again hears why her
  // username has no seat: in memory only (a restart forgets them), at most
  // kGivenAwayKept (the oldest go first), forgotten once the username holds
  // a seat again (note_seat_owner) and all of them by clear_learners.
  void note_seat_given_away(const std::string& old_username, const std::string& new_username);
  // The username has a seat again (or a seat left her without passing to
  // another student): she is no longer told it was given away.
  void note_seat_owner(const std::string& username);
  bool seat_given_away(const std::string& username) const;
  static constexpr std::size_t kGivenAwayKept = 4096;
  // Removes every entry whose lastSeen is at or before `cutoff`, and every
  // kept reason recorded at or before it; gives how many entries were
  // removed.
  std::size_t drop_learners_seen_by(SysTime cutoff);
  // Removes every entry, every kept reason and every username noted as
  // given away.
  void clear_learners();
  std::size_t learner_count() const;

  // ---- cloud session --------------------------------------------------
  std::optional<std::string> cloud_token() const;
  void set_cloud_token(std::optional<std::string> token);
  // Drops the cloud token only while it is still `token`: a refusal of an
  // old token must not drop the one a sign-in has put in its place since.
  void drop_cloud_token_if(const std::string& token);
  // True when a cloud token is held.
  bool is_signed_in() const;

  // ---- automatic check-in -------------------------------------------------
  // The spacing of automatic check-in attempts, tested and recorded in one
  // step under one lock, so that of several callers at the same moment only
  // the first goes on. True, and now (monotonic) recorded as the last
  // attempt, when no attempt is recorded or at least `spacing` has passed
  // since the recorded one; false, and nothing changed, otherwise. The
  // record lives in memory only and starts empty.
  bool begin_auto_check_in_attempt(std::chrono::seconds spacing);

  // The automatic check-in, installed by the cloud link; none (a no-op) until
  // then. Exam submission starts it detached (spawn_auto_check_in). The hook
  // is handed the App on each run and must not keep it itself (App owns the
  // hook).
  using CheckInHook = std::function<awaitable<void>(std::shared_ptr<App>)>;
  void set_auto_check_in_hook(CheckInHook hook);
  CheckInHook auto_check_in_hook() const;

  const Clock& clock() const { return *clock_; }
  // The wall clock as a shared handle, for store jobs that read it later.
  const ClockPtr& clock_ptr() const { return clock_; }
  const MonotonicClock& monotonic() const { return *monotonic_; }
  // The monotonic clock as a shared handle, for store jobs that read it later.
  const MonotonicClockPtr& monotonic_ptr() const { return monotonic_; }

 private:
  const ClockPtr clock_;
  const MonotonicClockPtr monotonic_;
  std::atomic<std::uint64_t> resets_{0};
  std::atomic<ResetKind> last_reset_kind_{ResetKind::sign_out};
  const std::shared_ptr<cloud::CallCancel::State> cloud_cancel_ =
      std::make_shared<cloud::CallCancel::State>();

  mutable std::mutex lan_mu_;
  std::optional<lan::LanInfo> lan_;
  mutable std::mutex firewall_mu_;
  std::optional<lan::FirewallStatus> firewall_;
  mutable std::mutex mdns_mu_;
  std::optional<std::string> mdns_host_;
  mutable std::mutex packs_mu_;
  std::unordered_map<std::string, std::shared_ptr<const exam::OpenPack>> open_packs_;
  // Generations: every forget or clear takes the next value of the counter;
  // a pack's generation is the later of its last forget and the last clear.
  // A clear drops the per-pack entries, so the map stays small.
  std::uint64_t pack_counter_ = 0;
  std::uint64_t packs_cleared_at_ = 0;
  std::unordered_map<std::string, std::uint64_t> pack_forgotten_at_;
  std::uint64_t pack_generation_locked(const std::string& pack_id) const;
  mutable std::mutex timers_mu_;
  std::unordered_map<std::string, SessionTimer> timers_;
  mutable std::mutex learners_mu_;
  std::unordered_map<std::string, LearnerSession> learners_;
  struct EndedSignIn {
    SignInEnded why;
    SysTime at;
  };
  std::unordered_map<std::string, EndedSignIn> ended_sign_ins_;  // by token
  // Usernames given away, with the order they were noted in (for the bound).
  std::unordered_map<std::string, std::uint64_t> given_away_;
  std::uint64_t given_away_next_ = 0;
  // The seats being given and the seats' write counts: one table.
  mutable std::mutex given_mu_;
  std::unordered_set<std::string> seats_given_;
  std::unordered_map<std::string, std::size_t> seats_edited_;  // seat id -> edits under way
  SeatWriteCounts seat_writes_;
  std::unordered_map<std::string, std::size_t> seats_ending_;  // seat id -> endings under way
  mutable std::mutex token_mu_;
  std::optional<std::string> cloud_token_;
  mutable std::mutex auto_mu_;
  std::optional<MonotonicClock::time_point> last_auto_check_in_;
  CheckInHook auto_check_in_hook_;
};

// App::reset_count() read holding a pass of App's door, so never while a
// reset is under way (that one is waited for, and counts as before): work
// fenced with enter_unless_reset reads its `seen` here before its first
// wait. A count read in the middle of a reset would already count that
// reset while what the work reads next (a token, a setting) could still be
// from before its clearing. Must not be called holding a pass or with the
// door closed by the caller.
awaitable<std::uint64_t> reset_count_outside_resets(std::shared_ptr<App> app);

// What work fenced against resets fails with when one came in between (and
// a cloud call that a reset ended).
inline constexpr auto& kSignedOutMeanwhile = cloud::kEndedBySignOut;

// kSignedOutMeanwhile as thrown when a reset is found to have come in
// between (enter_unless_reset, and the checks like it), a type of its own so
// that work can tell it from its other failures.
class ResetCameBetween : public Error {
 public:
  ResetCameBetween() : Error(kSignedOutMeanwhile) {}
};

// Whether `e` is work ended by a reset (a sign-out or a centre stop): found
// to have come in between (ResetCameBetween), a cloud call it ended
// (kEndedBySignOut, before or under way), or work said as ended after its
// request had gone (cloud::EndedAfterSending).
bool cut_by_reset(const Error& e);

// A pass through App's door (waiting while a reset holds it closed) for one
// group of writes of work that read `seen` from reset_count() before its
// first wait. Throws kSignedOutMeanwhile (ResetCameBetween), holding
// nothing, when a reset has begun since: the work must then stop and write
// nothing more. Hold the pass
// only across the group's store writes and in-memory changes, never across
// a cloud call, hashing or the check-in lock, so a reset never waits on them.
awaitable<Door::Pass> enter_unless_reset(std::shared_ptr<App> app, std::uint64_t seen);

// Builds a fresh cloud client for one use from the token held now and the
// endpoint setting, so a changed endpoint or token takes effect on the next
// call. Never fails.
// The App is shared, so the call keeps it alive however long it waits.
awaitable<cloud::CloudClient> cloud_client(std::shared_ptr<App> app);

// What a command that a reset cut short answers when that reset then did
// not go ahead (a centre stop's last check refused, or a sign-out whose
// door time-out passed): with "The sign-out" or "The centre stop" in place
// of the first {}. Before its request had gone to Vellix, and after.
inline constexpr char kResetRefusedBeforeSending[] =
    "{} did not go ahead, but it stopped this on its way, so nothing was saved. Try again.";
inline constexpr char kResetRefusedAfterSending[] =
    "{} did not go ahead, but it stopped this after its request had gone to Vellix. Vellix may have "
    "recorded it: check in to see what Vellix has.";

// Rethrows `failure`, the failure of a command that read `seen` from
// App::reset_count() when it began, unless a reset cut it short
// (cut_by_reset): then it first waits for that reset to end (App's
// reset_lock) and, when no reset went ahead since `seen`, throws
// kResetRefusedBeforeSending or kResetRefusedAfterSending (after: the
// failure was said as cloud::kEndedBySignOutAfterSending) instead, naming
// the reset's kind. Takes no door pass: the caller must hold none.
awaitable<void> answer_cut_work(std::shared_ptr<App> app, std::uint64_t seen, std::exception_ptr failure);

// cloud_client for work fenced against resets (`seen` as for
// enter_unless_reset): throws kSignedOutMeanwhile when a reset has begun to
// clear since `seen`, and otherwise takes the client's cancel and token
// holding a pass of the door, so that a call of work begun before a reset
// never goes out after it: a reset under way (its cancel raised before it
// closes the door) or one that begins later ends the call. The endpoint is
// read before the pass, so no reset waits on a busy store for it.
awaitable<cloud::CloudClient> cloud_client_unless_reset(std::shared_ptr<App> app, std::uint64_t seen);

// The key of App::start_locks for starts of `surface` on `seat` (none on the
// desktop).
std::string start_lock_key(std::string_view surface, const std::optional<std::string>& seat);

// Runs App's automatic check-in hook once as a detached task on `ex`, when a
// hook is installed; returns at once. The task's outcome is dropped (an
// error is logged at debug level).
void spawn_auto_check_in(std::shared_ptr<App> app, asio::any_io_executor ex);

// The core's running tasks (learner server, timekeeper) and its store, as
// core start leaves them for the core's stop (start/core_start.hpp).
struct CoreTasks;

// What core start gives back and the desktop shell keeps.
struct StartedCore {
  boost::asio::ip::tcp::endpoint addr;  // 0.0.0.0 and the chosen port
  std::shared_ptr<App> app;
  // The network side: the network environment core start was given and the
  // mDNS announcement slot (empty until the LAN presence announces).
  std::shared_ptr<lan::LanPresence> presence;
  // What stop_core ends; none for a core assembled by hand (tests).
  std::shared_ptr<CoreTasks> tasks;
};

}  // namespace vellix
