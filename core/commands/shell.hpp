#pragma once
// The desktop shell's managed state: the started core behind an async lock,
// and the core gate that every command body needing the core passes.
//
// Thread-safety: every member may be used from any task at once. The lock
// has one permit and serves waiters in arrival order; the gate and storing
// hold it only for an instant, the network commands for their whole work.

#include <memory>
#include <optional>

#include "commands/network_commands.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"

namespace vellix::commands {

// The text of the gate before set-up has stored the core.
inline constexpr char kStillStarting[] = "The app is still starting.";

class Shell final : public ShellAccess {
 public:
  Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The lock and a copy of the core stored under it (none before set-up).
  awaitable<LockedCore> lock_core() override;

  // Takes the lock, drops any core stored earlier (its App handle and LAN
  // presence), stores `core`, releases the lock.
  awaitable<void> store_started_core(StartedCore core);

  // Takes the lock and removes the stored core, giving it to the caller
  // (for the core's stop); none when nothing was stored. After it the gate
  // answers as before set-up.
  awaitable<std::optional<StartedCore>> take_started_core();

 private:
  AsyncMutex mu_;
  std::optional<StartedCore> core_;  // guarded by mu_
};

// The core gate: a handle on the stored core's App, taken under the shell's
// lock and released before it returns. Before set-up has stored the core:
// Error "The app is still starting.".
awaitable<std::shared_ptr<App>> await_core_app(std::shared_ptr<ShellAccess> shell);

}  // namespace vellix::commands
