#include "commands/shell.hpp"

#include "base/error.hpp"

namespace vellix::commands {

awaitable<LockedCore> Shell::lock_core() {
  AsyncMutex::Guard guard = co_await mu_.lock();
  LockedCore locked{std::move(guard), core_};
  co_return locked;
}

awaitable<void> Shell::store_started_core(StartedCore core) {
  std::optional<StartedCore> earlier;
  {
    AsyncMutex::Guard guard = co_await mu_.lock();
    earlier = std::exchange(core_, std::move(core));
  }
  // An earlier core (never stored twice by set-up) goes after the lock is
  // released: dropping its LAN presence may take a moment.
}

awaitable<std::optional<StartedCore>> Shell::take_started_core() {
  AsyncMutex::Guard guard = co_await mu_.lock();
  std::optional<StartedCore> taken = std::exchange(core_, std::nullopt);
  co_return taken;
}

awaitable<std::shared_ptr<App>> await_core_app(std::shared_ptr<ShellAccess> shell) {
  std::shared_ptr<App> app;
  {
    LockedCore locked = co_await shell->lock_core();
    if (locked.core) app = locked.core->app;
  }
  if (!app) throw Error(kStillStarting);
  co_return app;
}

}  // namespace vellix::commands
