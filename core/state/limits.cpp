/*
 * Works out the app lock's wait and keeps RecentEvents, a per-key sliding window of event times
 * behind one mutex. take clears a key's expired times, refuses at the limit, or else inserts now
 * in time order and returns a Place. That Place's destructor calls give_back unless keep() ran. A
 * full sweep runs only once the table reaches sweep_at_, so most calls touch a single key.
 */
#include "state/limits.hpp"

#include <algorithm>

namespace vellix {

std::chrono::seconds unlock_wait_after(const LimitOptions& o, std::int64_t fails) {
  if (fails < o.unlock_free_tries) return std::chrono::seconds(0);
  std::chrono::seconds wait = o.unlock_first_wait;
  for (std::int64_t past = o.unlock_free_tries; past < fails && wait < o.unlock_longest_wait; ++past) wait *= 2;
  return std::min(wait, o.unlock_longest_wait);
}

// A time exactly one window old counts as expired, which matches the strict comparison in count.
void RecentEvents::drop_expired(std::deque<Clock::time_point>& events, Clock::time_point now) const {
  while (!events.empty() && events.front() <= now - window_) events.pop_front();
}

void RecentEvents::sweep(Clock::time_point now) {
  for (auto it = events_.begin(); it != events_.end();) {
    drop_expired(it->second, now);
    it = it->second.empty() ? events_.erase(it) : std::next(it);
  }
  // The next sweep waits until the table doubles past what survived, or reaches 64 keys, so
  // sweeping costs little per take.
  sweep_at_ = std::max<std::size_t>(64, events_.size() * 2);
}

std::optional<RecentEvents::Place> RecentEvents::take(const std::string& key, Clock::time_point now) {
  std::lock_guard g(mu_);
  // The sweep runs before events_[key], which may add an empty entry for a new key.
  if (events_.size() >= sweep_at_) sweep(now);
  std::deque<Clock::time_point>& events = events_[key];
  drop_expired(events, now);
  if (events.size() >= limit_) return std::nullopt;
  // Kept in order of time, so the oldest run out first.
  events.insert(std::upper_bound(events.begin(), events.end(), now), now);
  return Place(this, key, now);
}

void RecentEvents::give_back(const std::string& key, Clock::time_point at) {
  std::lock_guard g(mu_);
  auto it = events_.find(key);
  if (it == events_.end()) return;
  auto& events = it->second;
  // Equal times are interchangeable, so removing the first match gives back exactly one place.
  auto found = std::find(events.begin(), events.end(), at);
  if (found != events.end()) events.erase(found);
  if (events.empty()) events_.erase(it);
}

std::size_t RecentEvents::count(const std::string& key, Clock::time_point now) const {
  std::lock_guard g(mu_);
  auto it = events_.find(key);
  if (it == events_.end()) return 0;
  return static_cast<std::size_t>(
      std::count_if(it->second.begin(), it->second.end(), [&](auto t) { return t > now - window_; }));
}

std::size_t RecentEvents::keys() const {
  std::lock_guard g(mu_);
  return events_.size();
}

}  // namespace vellix
