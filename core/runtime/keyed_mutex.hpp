#pragma once
// One async lock per key (a session id, a surface and seat), in a table that
// holds only the keys in use: an entry is made by the first lock of its key
// and dropped as soon as nobody holds or waits for it, so the table never
// grows beyond the tasks that use it at the moment.
//
// lock() suspends the calling coroutine (never a thread) until the key's
// permit is free; waiters of one key are served in order; different keys
// never wait on each other.
//
// The permit travels inside the wake-up of the next waiter. When that wake-up
// is destroyed without running (the runtime was stopped and is being torn
// down), the permit is released on and reaches the waiter after it, so a
// stopped runtime leaves no task waiting for ever and the table empties.
//
// Thread-safety: every member may be called from any thread. Guards may be
// released on any thread.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "runtime/completion.hpp"

namespace vellix {

class KeyedAsyncMutex {
  struct Entry;
  struct State;

 public:
  // Holds one key's permit until released or destroyed. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)), entry_(std::exchange(o.entry_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    void release();
    bool owns() const { return entry_ != nullptr; }
    // The key held; empty when the guard holds nothing.
    const std::string& key() const;

   private:
    friend class KeyedAsyncMutex;
    Guard(std::shared_ptr<State> state, std::pair<const std::string, Entry>* entry)
        : state_(std::move(state)), entry_(entry) {}
    std::shared_ptr<State> state_;
    std::pair<const std::string, Entry>* entry_ = nullptr;
  };

  KeyedAsyncMutex();
  KeyedAsyncMutex(const KeyedAsyncMutex&) = delete;
  KeyedAsyncMutex& operator=(const KeyedAsyncMutex&) = delete;

  // Waits for the key's permit.
  boost::asio::awaitable<Guard> lock(std::string key);
  // Takes the key's permit when it is free; an empty guard otherwise.
  Guard try_lock(const std::string& key);

  // Keys held or waited for right now.
  std::size_t size() const;
  // Waiters for the key's permit right now (not counting its holder).
  std::size_t waiting(const std::string& key) const;

 private:
  struct Entry {
    bool held = false;
    std::deque<Completion<Guard>> waiters;
  };
  struct State {
    std::mutex mu;
    std::unordered_map<std::string, Entry> entries;  // nodes stay put: guards point at them
    void unlock(std::shared_ptr<State> self, std::pair<const std::string, Entry>* entry);
  };

  std::shared_ptr<State> state_;
};

}  // namespace vellix
