/*
 * Holds the core's shared state, each part behind its own mutex: LAN, firewall and mDNS values,
 * open packs with generation counters, session timers on a monotonic clock, learner tokens with
 * records of ended sign-ins, given-away usernames, seat marks and write counts, the cloud token
 * and the automatic check-in spacing. Getters return copies taken under the lock. Free functions
 * at the end tie cloud work to resets through App::door, reset_count and reset_lock: work notes
 * the count it saw, enters the door, and when a reset cut it in flight, answers with the reset's
 * refusal text.
 */
#include "state/app.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/text.hpp"

namespace vellix {
namespace {

class SteadyClock final : public MonotonicClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
};

// Advances with the iterator erase returns, so removing entries mid-walk stays valid; returns how
// many were removed.
template <class Map, class Pred>
std::size_t erase_where(Map& map, Pred pred) {
  std::size_t n = 0;
  for (auto it = map.begin(); it != map.end();) {
    if (pred(it->second)) {
      it = map.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

}  // namespace

const MonotonicClock& monotonic_clock() {
  // A function-local static, built on first use and shared by every caller.
  static const SteadyClock instance;
  return instance;
}

MonotonicClockPtr monotonic_clock_ptr() {
  // No owner: the static clock outlives every holder.
  return MonotonicClockPtr(std::shared_ptr<void>(), &monotonic_clock());
}

// Whole seconds and the nanosecond remainder are converted apart, so the fraction keeps its
// precision: base 30 with 2'500'000'000 ns elapsed gives 30 + 2 + 0.5 = 32.5.
double SessionTimer::seconds_at(MonotonicClock::time_point now) const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started).count();
  auto whole = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  return base_seconds + static_cast<double>(whole) + static_cast<double>(frac) / 1e9;
}

// Members are initialised in declaration order, so exam_starts and wrong_pins read a filled limits
// only while limits is declared before them; absent clocks fall back to the system and steady
// clocks.
App::App(Parts parts)
    : db(std::move(parts.db)),
      device_id(std::move(parts.device_id)),
      data_dir(std::move(parts.data_dir)),
      pictures_dir(std::move(parts.pictures_dir)),
      version(std::move(parts.version)),
      device_key(std::move(parts.device_key)),
      data_key(parts.data_key),
      port(parts.port),
      picture_limits(parts.picture_limits),
      reset_wait_limit(parts.reset_wait_limit),
      limits(parts.limits),
      exam_starts(limits.starts_per_seat, limits.start_window),
      wrong_pins(limits.wrong_pins_per_address, limits.wrong_pin_window),
      clock_(parts.clock ? std::move(parts.clock) : system_clock_ptr()),
      monotonic_(parts.monotonic ? std::move(parts.monotonic) : monotonic_clock_ptr()) {
  // The member keeps its own copy; the one left in parts is wiped before parts is destroyed.
  crypto::wipe(parts.data_key);
}

// The object is under destruction, so its const members may be written.
App::~App() { crypto::wipe(std::span(const_cast<std::uint8_t*>(data_key.data()), data_key.size())); }

std::optional<lan::LanInfo> App::lan() const {
  std::lock_guard g(lan_mu_);
  return lan_;
}
void App::set_lan(std::optional<lan::LanInfo> info) {
  std::lock_guard g(lan_mu_);
  lan_ = std::move(info);
}
std::optional<lan::FirewallStatus> App::firewall() const {
  std::lock_guard g(firewall_mu_);
  return firewall_;
}
void App::set_firewall(std::optional<lan::FirewallStatus> status) {
  std::lock_guard g(firewall_mu_);
  firewall_ = std::move(status);
}
std::optional<std::string> App::mdns_host() const {
  std::lock_guard g(mdns_mu_);
  return mdns_host_;
}
void App::set_mdns_host(std::optional<std::string> host) {
  std::lock_guard g(mdns_mu_);
  mdns_host_ = std::move(host);
}

std::shared_ptr<const exam::OpenPack> App::find_open_pack(const std::string& pack_id) const {
  std::lock_guard g(packs_mu_);
  auto it = open_packs_.find(pack_id);
  return it == open_packs_.end() ? nullptr : it->second;
}
// Stores unconditionally; put_open_pack_if is the form that respects a forget or clear made
// meanwhile.
void App::put_open_pack(const std::string& pack_id, std::shared_ptr<const exam::OpenPack> pack) {
  std::lock_guard g(packs_mu_);
  open_packs_[pack_id] = std::move(pack);
}
void App::forget_open_pack(const std::string& pack_id) {
  std::lock_guard g(packs_mu_);
  open_packs_.erase(pack_id);
  // The counter only grows, so every forget gives this id a newer generation than any value read
  // before it.
  pack_forgotten_at_[pack_id] = ++pack_counter_;
}
void App::clear_open_packs() {
  std::lock_guard g(packs_mu_);
  open_packs_.clear();
  // packs_cleared_at_ ends above every erased per-id value, so the max in pack_generation_locked
  // still moves forward for all ids.
  pack_forgotten_at_.clear();
  packs_cleared_at_ = ++pack_counter_;
}
// The generation is the later of the id's last forget and the last clear, 0 when neither happened;
// callers must hold packs_mu_.
std::uint64_t App::pack_generation_locked(const std::string& pack_id) const {
  auto it = pack_forgotten_at_.find(pack_id);
  std::uint64_t forgotten = it == pack_forgotten_at_.end() ? 0 : it->second;
  return std::max(forgotten, packs_cleared_at_);
}
std::uint64_t App::open_pack_generation(const std::string& pack_id) const {
  std::lock_guard g(packs_mu_);
  return pack_generation_locked(pack_id);
}
// A compare-and-store: read the generation, load the pack, then store it only if nothing moved.
// Read 0, a forget makes it 1, put_open_pack_if(id, 0, pack) returns false and stores nothing.
bool App::put_open_pack_if(const std::string& pack_id, std::uint64_t generation,
                           std::shared_ptr<const exam::OpenPack> pack) {
  std::lock_guard g(packs_mu_);
  if (pack_generation_locked(pack_id) != generation) return false;
  open_packs_[pack_id] = std::move(pack);
  return true;
}

void App::timer_start(const std::string& session_id, double base_seconds) {
  // The clock is read before the lock; try_emplace keeps a timer already running, so a second
  // start neither resets nor rebases it.
  auto now = monotonic_->now();
  std::lock_guard g(timers_mu_);
  timers_.try_emplace(session_id, SessionTimer{base_seconds, now});
}
double App::timer_elapsed(const std::string& session_id, double fallback) const {
  std::lock_guard g(timers_mu_);
  auto it = timers_.find(session_id);
  if (it == timers_.end()) return fallback;
  return it->second.seconds_at(monotonic_->now());
}
// Returns the elapsed seconds and removes the timer, or none when no timer ran for the id.
std::optional<double> App::timer_stop(const std::string& session_id) {
  std::lock_guard g(timers_mu_);
  auto it = timers_.find(session_id);
  if (it == timers_.end()) return std::nullopt;
  double used = it->second.seconds_at(monotonic_->now());
  timers_.erase(it);
  return used;
}
std::vector<std::pair<std::string, double>> App::timer_snapshot() const {
  std::lock_guard g(timers_mu_);
  std::vector<std::pair<std::string, double>> out;
  out.reserve(timers_.size());
  // The clock is read once per entry, so entries in one snapshot may differ by the time the loop
  // takes.
  for (const auto& [id, t] : timers_) out.emplace_back(id, t.seconds_at(monotonic_->now()));
  return out;
}
std::vector<std::pair<std::string, SessionTimer>> App::timer_entries() const {
  std::lock_guard g(timers_mu_);
  return {timers_.begin(), timers_.end()};
}

void App::put_learner(const std::string& token, LearnerSession learner) {
  std::lock_guard g(learners_mu_);
  // A new sign-in under a token clears any ended record, so sign_in_ended stops reporting it; an
  // existing session for the token is replaced.
  ended_sign_ins_.erase(token);
  learners_.insert_or_assign(token, std::move(learner));
}
// Reads the wall clock before locking, sets lastSeen and returns the session as updated.
std::optional<LearnerSession> App::touch_learner(const std::string& token) {
  auto now = clock_->now();
  std::lock_guard g(learners_mu_);
  auto it = learners_.find(token);
  if (it == learners_.end()) return std::nullopt;
  it->second.lastSeen = now;
  return it->second;
}
std::optional<LearnerSession> App::find_learner(const std::string& token) const {
  std::lock_guard g(learners_mu_);
  auto it = learners_.find(token);
  if (it == learners_.end()) return std::nullopt;
  return it->second;
}
std::vector<LearnerSession> App::learner_entries() const {
  std::lock_guard g(learners_mu_);
  std::vector<LearnerSession> out;
  out.reserve(learners_.size());
  for (const auto& [token, l] : learners_) out.push_back(l);
  return out;
}
// A linear scan; when several tokens hold the seat, the first in map order is returned.
std::optional<std::pair<std::string, LearnerSession>> App::learner_by_seat(const std::string& seat_id) const {
  std::lock_guard g(learners_mu_);
  for (const auto& [token, l] : learners_) {
    if (l.seatId == seat_id) return std::make_pair(token, l);
  }
  return std::nullopt;
}
void App::drop_learner_token(const std::string& token) {
  std::lock_guard g(learners_mu_);
  learners_.erase(token);
}
// Removes the seat's sessions, only those of owner era `era` when one is given, and returns how
// many. With `why`, each token is remembered as ended at now; without, any such record is
// forgotten.
std::size_t App::drop_seat_learners(const std::string& seat_id, std::optional<SignInEnded> why,
                                    std::optional<std::int64_t> era) {
  const SysTime now = clock_->now();
  std::lock_guard g(learners_mu_);
  std::size_t n = 0;
  for (auto it = learners_.begin(); it != learners_.end();) {
    if (it->second.seatId != seat_id || (era && it->second.ownerEra != *era)) {
      ++it;
      continue;
    }
    if (why) {
      // At the cap, the record with the earliest time is removed before the new one is added.
      if (ended_sign_ins_.size() >= kEndedSignInsKept) {
        auto oldest =
            std::min_element(ended_sign_ins_.begin(), ended_sign_ins_.end(),
                             [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
        ended_sign_ins_.erase(oldest);
      }
      ended_sign_ins_.insert_or_assign(it->first, EndedSignIn{*why, now});
    } else {
      ended_sign_ins_.erase(it->first);
    }
    it = learners_.erase(it);
    ++n;
  }
  return n;
}
std::optional<App::SignInEnded> App::sign_in_ended(const std::string& token) const {
  std::lock_guard g(learners_mu_);
  auto it = ended_sign_ins_.find(token);
  if (it == ended_sign_ins_.end()) return std::nullopt;
  return it->second.why;
}
// The cutoff is inclusive for both maps: a session last seen exactly at the cutoff is dropped.
// Only the learners removed are counted.
std::size_t App::drop_learners_seen_by(SysTime cutoff) {
  std::lock_guard g(learners_mu_);
  erase_where(ended_sign_ins_, [&](const EndedSignIn& e) { return e.at <= cutoff; });
  return erase_where(learners_, [&](const LearnerSession& l) { return l.lastSeen <= cutoff; });
}
void App::clear_learners() {
  std::lock_guard g(learners_mu_);
  learners_.clear();
  ended_sign_ins_.clear();
  given_away_.clear();
}
// Keys are compared after to_lower_unicode, so "Ana" and "ANA" are one name. The new name owns a
// seat now and leaves the set; an unchanged name records nothing. When full, the lowest sequence
// number is evicted, but only for a name not already present, whose entry is replaced in place
// with a newer number.
void App::note_seat_given_away(const std::string& old_username, const std::string& new_username) {
  const std::string old_key = to_lower_unicode(old_username);
  const std::string new_key = to_lower_unicode(new_username);
  std::lock_guard g(learners_mu_);
  given_away_.erase(new_key);
  if (old_key == new_key) return;
  if (!given_away_.contains(old_key) && given_away_.size() >= kGivenAwayKept) {
    auto oldest = std::min_element(given_away_.begin(), given_away_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    given_away_.erase(oldest);
  }
  given_away_.insert_or_assign(old_key, given_away_next_++);
}
void App::note_seat_owner(const std::string& username) {
  const std::string key = to_lower_unicode(username);
  std::lock_guard g(learners_mu_);
  given_away_.erase(key);
}
bool App::seat_given_away(const std::string& username) const {
  const std::string key = to_lower_unicode(username);
  std::lock_guard g(learners_mu_);
  return given_away_.contains(key);
}
// The source's app_ becomes null, so only the moved-to object releases the marks.
App::SeatMarks::SeatMarks(SeatMarks&& o) noexcept
    : app_(std::exchange(o.app_, nullptr)),
      ids_(std::move(o.ids_)),
      edit_(o.edit_),
      refused_by_(std::move(o.refused_by_)),
      refused_because_(o.refused_because_) {}

// A refused or moved-from mark holds no app and releases nothing. A given mark is erased outright;
// an edit mark is counted down and removed at zero.
App::SeatMarks::~SeatMarks() {
  if (!app_) return;
  std::lock_guard g(app_->given_mu_);
  for (const std::string& id : ids_) {
    if (!edit_) {
      app_->seats_given_.erase(id);
    } else if (auto it = app_->seats_edited_.find(id); it != app_->seats_edited_.end() && --it->second == 0) {
      app_->seats_edited_.erase(it);
    }
  }
}

// Sorting and removing duplicates marks a repeated id once. If any id is being given or edited,
// nothing is marked and the returned mark names that id and the reason. Otherwise every id is
// marked and its write count goes up by one.
App::SeatMarks App::mark_seats_given(std::vector<std::string> seat_ids) {
  std::sort(seat_ids.begin(), seat_ids.end());
  seat_ids.erase(std::unique(seat_ids.begin(), seat_ids.end()), seat_ids.end());
  std::lock_guard g(given_mu_);
  for (const std::string& id : seat_ids) {
    const bool given = seats_given_.contains(id);
    if (given || seats_edited_.contains(id)) {
      SeatMarks none;
      none.refused_by_ = id;
      none.refused_because_ = given ? SeatBusy::being_given : SeatBusy::being_edited;
      return none;
    }
  }
  for (const std::string& id : seat_ids) {
    seats_given_.insert(id);
    ++seat_writes_[id];
  }
  return SeatMarks(this, std::move(seat_ids), false);
}

// Refused while the seat is being given or already edited, so this path only ever takes the count
// from zero to one.
App::SeatMarks App::mark_seat_edited(const std::string& seat_id) {
  std::lock_guard g(given_mu_);
  const bool given = seats_given_.contains(seat_id);
  if (given || seats_edited_.contains(seat_id)) {
    SeatMarks none;
    none.refused_by_ = seat_id;
    none.refused_because_ = given ? SeatBusy::being_given : SeatBusy::being_edited;
    return none;
  }
  ++seats_edited_[seat_id];
  return SeatMarks(this, {seat_id}, true);
}

bool App::seat_being_given(const std::string& seat_id) const {
  std::lock_guard g(given_mu_);
  return seats_given_.contains(seat_id);
}

// Nested begins count up; seat_being_ended stays true until each begin has its end, and an end
// without a begin does nothing.
void App::begin_ending_seat(const std::string& seat_id) {
  std::lock_guard g(given_mu_);
  ++seats_ending_[seat_id];
}

void App::end_ending_seat(const std::string& seat_id) {
  std::lock_guard g(given_mu_);
  if (auto it = seats_ending_.find(seat_id); it != seats_ending_.end() && --it->second == 0)
    seats_ending_.erase(it);
}

bool App::seat_being_ended(const std::string& seat_id) const {
  std::lock_guard g(given_mu_);
  return seats_ending_.contains(seat_id);
}

void App::count_seat_writes(const std::vector<std::string>& seat_ids) {
  std::lock_guard g(given_mu_);
  for (const std::string& id : seat_ids) ++seat_writes_[id];
}

App::SeatWriteCounts App::seat_write_counts() const {
  std::lock_guard g(given_mu_);
  return seat_writes_;
}

// A missing count reads as 0 on both sides, and any difference counts: a snapshot of 2 against 3
// now is true, and so is 2 against 0 after clear_seat_write_counts.
bool App::seat_written_since(const SeatWriteCounts& then, const std::string& seat_id) const {
  auto before = then.find(seat_id);
  const std::uint64_t was = before == then.end() ? 0 : before->second;
  std::lock_guard g(given_mu_);
  auto now = seat_writes_.find(seat_id);
  return (now == seat_writes_.end() ? 0 : now->second) != was;
}

void App::clear_seat_write_counts() {
  std::lock_guard g(given_mu_);
  seat_writes_.clear();
}

// With no seat the key is the surface alone; with one, surface, 0x1F, seat.
std::string start_lock_key(std::string_view surface, const std::optional<std::string>& seat) {
  // The unit separator cannot be confused with text of either.
  std::string key(surface);
  if (seat) {
    key += '\x1f';
    key += *seat;
  }
  return key;
}

std::size_t App::learner_count() const {
  std::lock_guard g(learners_mu_);
  return learners_.size();
}

std::optional<std::string> App::cloud_token() const {
  std::lock_guard g(token_mu_);
  return cloud_token_;
}
void App::set_cloud_token(std::optional<std::string> token) {
  std::lock_guard g(token_mu_);
  cloud_token_ = std::move(token);
}
// Drops only the token given, so a newer token set meanwhile survives.
void App::drop_cloud_token_if(const std::string& token) {
  std::lock_guard g(token_mu_);
  if (cloud_token_ == token) cloud_token_.reset();
}
bool App::is_signed_in() const {
  std::lock_guard g(token_mu_);
  return cloud_token_.has_value();
}

// The first call always succeeds; the time is recorded only when the attempt is allowed, so
// refused calls do not push the next one back.
bool App::begin_auto_check_in_attempt(std::chrono::seconds spacing) {
  std::lock_guard g(auto_mu_);
  auto now = monotonic_->now();
  // Whole seconds: 119.9 s since the last attempt is still too soon.
  if (last_auto_check_in_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_auto_check_in_) < spacing) {
    return false;
  }
  last_auto_check_in_ = now;
  return true;
}

void App::set_auto_check_in_hook(CheckInHook hook) {
  std::lock_guard g(auto_mu_);
  auto_check_in_hook_ = std::move(hook);
}
App::CheckInHook App::auto_check_in_hook() const {
  std::lock_guard g(auto_mu_);
  return auto_check_in_hook_;
}

void spawn_auto_check_in(std::shared_ptr<App> app, asio::any_io_executor ex) {
  // The hook is copied under the lock; with none set, nothing is spawned. The task owns both hook
  // and app, and its failure is only logged at debug level.
  App::CheckInHook hook = app->auto_check_in_hook();
  if (!hook) return;
  auto task = [hook = std::move(hook), app = std::move(app)]() -> awaitable<void> { co_await hook(app); };
  asio::co_spawn(std::move(ex), std::move(task), [](std::exception_ptr e) {
    if (e) log::debug("vellix_core::sync", "automatic check-in: {}", error_chain(e));
  });
}

// Reading the count inside the door keeps it from landing in the middle of a reset.
awaitable<std::uint64_t> reset_count_outside_resets(std::shared_ptr<App> app) {
  Door::Pass pass = co_await app->door.enter();
  co_return app->reset_count();
}

// The types are searched through the whole error chain; the sign-out texts are matched on the
// display text alone.
bool cut_by_reset(const Error& e) {
  return e.find<ResetCameBetween>() || e.find<cloud::EndedUnderWay>() || e.find<cloud::EndedAfterSending>() ||
         e.display() == cloud::kEndedBySignOut || e.display() == cloud::kEndedBySignOutAfterSending;
}

// A failure that is not an Error, or not cut by a reset, is rethrown as it came.
awaitable<void> answer_cut_work(std::shared_ptr<App> app, std::uint64_t seen, std::exception_ptr failure) {
  bool cut = false;
  bool after_sending = false;
  try {
    std::rethrow_exception(failure);
  } catch (const Error& e) {
    cut = cut_by_reset(e);
    after_sending = e.find<cloud::EndedAfterSending>() || e.display() == cloud::kEndedBySignOutAfterSending;
  } catch (...) {
  }
  if (!cut) std::rethrow_exception(failure);
  // The reset that cut it holds this lock from before it raised the cancel
  // until it has ended, whichever way.
  { AsyncMutex::Guard ended = co_await app->reset_lock.lock(); }
  // A changed count passes the original failure on; an unchanged one means the reset ended without
  // counting itself, and the work answers with the refusal text naming the last reset's kind.
  if (app->reset_count() != seen) std::rethrow_exception(failure);
  const char* what =
      app->last_reset_kind() == App::ResetKind::centre_stop ? "The centre stop" : "The sign-out";
  if (after_sending) throw Error(fmt::format(kResetRefusedAfterSending, what));
  throw Error(fmt::format(kResetRefusedBeforeSending, what));
}

// Throws ResetCameBetween when any reset was counted since `seen`; otherwise the caller keeps the
// pass and with it the door.
awaitable<Door::Pass> enter_unless_reset(std::shared_ptr<App> app, std::uint64_t seen) {
  Door::Pass pass = co_await app->door.enter();
  if (app->reset_count() != seen) throw ResetCameBetween();
  co_return pass;
}

awaitable<cloud::CloudClient> cloud_client(std::shared_ptr<App> app) {
  // The cancel before the token: a reset that takes the token away after
  // this has raised the cancel by then.
  cloud::CallCancel cancel = app->cloud_cancel();
  std::optional<Secret> token;
  if (auto held = app->cloud_token()) token.emplace(std::move(*held));
  std::string endpoint = co_await db::read_api_endpoint(app->db);
  co_return cloud::new_cloud_client(std::move(endpoint), std::move(token), std::move(cancel));
}

// The endpoint is read before the door, so the pass is never held across a store read.
awaitable<cloud::CloudClient> cloud_client_unless_reset(std::shared_ptr<App> app, std::uint64_t seen) {
  std::string endpoint = co_await db::read_api_endpoint(app->db);
  std::optional<Secret> token;
  std::optional<cloud::CallCancel> cancel;
  {
    // A reset raises the cancel before it closes the door and counts itself
    // only inside it: one that has begun is either counted (refused here)
    // or in force as the cancel is taken, and one that begins later raises
    // it after. Nothing here waits but the door.
    Door::Pass pass = co_await enter_unless_reset(app, seen);
    cancel.emplace(app->cloud_cancel());
    if (auto held = app->cloud_token()) token.emplace(std::move(*held));
  }
  co_return cloud::new_cloud_client(std::move(endpoint), std::move(token), std::move(*cancel));
}

}  // namespace vellix
