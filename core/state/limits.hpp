#pragma once
// Limits that keep one device, or one person at the centre computer, from
// wearing the others down: how many exams a seat may start in a while, how
// many failed sign-ins (a wrong PIN, a username of no seat) one address may
// send in a while across all seats, and how long the app lock makes a run
// of wrong admin PINs wait.
//
// Thread-safety: RecentEvents may be used from any thread (one plain mutex,
// never held across a wait). LimitOptions is a value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace vellix {

struct LimitOptions {
  // Learner exam starts one seat may make within `start_window`.
  std::size_t starts_per_seat = 6;
  std::chrono::seconds start_window{60};
  // Failed sign-ins one address may send within `wrong_pin_window`, all
  // seats together: wrong PINs and usernames that name no seat alike; past
  // it that address's sign-ins are refused before any username is looked
  // up. A seat's own lock-out is apart from this.
  std::size_t wrong_pins_per_address = 20;
  std::chrono::seconds wrong_pin_window{300};
  // The app lock: wrong admin PINs in a row that may be tried without
  // waiting; after those, each wrong PIN makes the next try wait, the
  // first wait `unlock_first_wait`, doubling with each further wrong PIN
  // up to `unlock_longest_wait`.
  std::int64_t unlock_free_tries = 5;
  std::chrono::seconds unlock_first_wait{10};
  std::chrono::seconds unlock_longest_wait{300};
};

// How long the app lock makes the next try wait after `fails` wrong admin
// PINs in a row: nothing up to the free tries, then the first wait, doubled
// for each wrong PIN past the free tries, at most the longest wait.
std::chrono::seconds unlock_wait_after(const LimitOptions& o, std::int64_t fails);

// Per key (a seat, an address), the moments of the events of the last
// `window`; at most `limit` of them may fall within any window. Keys whose
// events have all run out are dropped along the way, so the table stays as
// small as the set of keys seen within one window.
class RecentEvents {
 public:
  using Clock = std::chrono::steady_clock;

  RecentEvents(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  // A place taken for an event: given back when it is dropped, unless the
  // event counted (keep()). Move-only; it must not outlive its table.
  class Place {
   public:
    Place(Place&& o) noexcept
        : table_(std::exchange(o.table_, nullptr)), key_(std::move(o.key_)), at_(o.at_) {}
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (table_) table_->give_back(key_, at_);
    }

    // The event counts: the place stays taken until it runs out.
    void keep() { table_ = nullptr; }

   private:
    friend class RecentEvents;
    Place(RecentEvents* table, std::string key, Clock::time_point at)
        : table_(table), key_(std::move(key)), at_(at) {}
    RecentEvents* table_;
    std::string key_;
    Clock::time_point at_;
  };

  // Takes a place for an event of `key` at `now` when fewer than `limit`
  // of its events fall within the window ending at `now`; none when the
  // key is at its limit.
  std::optional<Place> take(const std::string& key, Clock::time_point now);

  // Events of `key` within the window ending at `now`.
  std::size_t count(const std::string& key, Clock::time_point now) const;

  // Keys held in the table now.
  std::size_t keys() const;

 private:
  // Gives back a place taken at `at` (the event did not count after all).
  void give_back(const std::string& key, Clock::time_point at);
  void drop_expired(std::deque<Clock::time_point>& events, Clock::time_point now) const;
  void sweep(Clock::time_point now);

  const std::size_t limit_;
  const Clock::duration window_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> events_;
  std::size_t sweep_at_ = 64;
};

}  // namespace vellix
