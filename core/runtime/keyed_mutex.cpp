/*
 * Implements the per-key lock. try_lock and lock mark a map entry as held while State's mutex is
 * locked, and return a Guard that points at that map node. Releasing the Guard calls
 * State::unlock, which either erases the entry or passes the permit to the oldest waiter. Guards
 * share ownership of State, so they may outlive the KeyedAsyncMutex.
 */
#include "runtime/keyed_mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace vellix {

// Frees whatever this guard held before taking over o's permit; o is left empty, so its destructor
// frees nothing.
KeyedAsyncMutex::Guard& KeyedAsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
    entry_ = std::exchange(o.entry_, nullptr);
  }
  return *this;
}

void KeyedAsyncMutex::Guard::release() {
  if (!entry_) return;
  // entry_ and state_ are cleared before unlock runs, so a later release or the destructor finds
  // nothing to free.
  auto entry = std::exchange(entry_, nullptr);
  auto state = std::move(state_);
  state->unlock(state, entry);
}

const std::string& KeyedAsyncMutex::Guard::key() const {
  // A function-local static gives empty guards a reference that outlives the call.
  static const std::string none;
  return entry_ ? entry_->first : none;
}

KeyedAsyncMutex::KeyedAsyncMutex() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<KeyedAsyncMutex::Guard> KeyedAsyncMutex::lock(std::string key) {
  // A free key is taken at once, without suspending.
  if (Guard g = try_lock(key); g.owns()) co_return g;
  // The copy travels into the initiation lambda and keeps State alive while the waiter is queued.
  auto state = state_;
  auto init = [state, key = std::move(key)](auto handler) mutable {
    Completion<Guard> c(std::move(handler));
    std::unique_lock g(state->mu);
    // The lookup is redone under the mutex because the key may have been freed after try_lock;
    // try_emplace recreates an entry erased in between.
    auto& node = *state->entries.try_emplace(std::move(key)).first;
    if (!node.second.held) {
      node.second.held = true;
      // The completion is run after the table mutex is released.
      g.unlock();
      c.complete(nullptr, Guard(state, &node));
      return;
    }
    // Waiters join the back and unlock takes from the front, so they are served in arrival order.
    node.second.waiters.push_back(std::move(c));
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, Guard)>(std::move(init),
                                                                                  boost::asio::use_awaitable);
}

KeyedAsyncMutex::Guard KeyedAsyncMutex::try_lock(const std::string& key) {
  std::lock_guard g(state_->mu);
  auto& node = *state_->entries.try_emplace(key).first;
  if (node.second.held) return Guard();
  node.second.held = true;
  return Guard(state_, &node);
}

std::size_t KeyedAsyncMutex::size() const {
  std::lock_guard g(state_->mu);
  return state_->entries.size();
}

std::size_t KeyedAsyncMutex::waiting(const std::string& key) const {
  std::lock_guard g(state_->mu);
  auto it = state_->entries.find(key);
  return it == state_->entries.end() ? 0 : it->second.waiters.size();
}

void KeyedAsyncMutex::State::unlock(std::shared_ptr<State> self, std::pair<const std::string, Entry>* entry) {
  Completion<Guard> next;
  {
    std::lock_guard g(mu);
    if (entry->second.waiters.empty()) {
      // Nobody holds or waits: the key leaves the table.
      entries.erase(entries.find(entry->first));
      return;
    }
    // The permit passes straight to the next waiter, inside its wake-up.
    next = std::move(entry->second.waiters.front());
    entry->second.waiters.pop_front();
  }
  // held stays true throughout, so no other caller can take the key between two holders.
  next.complete(nullptr, Guard(std::move(self), entry));
}

}  // namespace vellix
