#include "state/pin_hashing.hpp"

#include "crypto/pin_hash.hpp"
#include "state/app.hpp"

namespace vellix {

awaitable<bool> verify_pin_pooled(std::shared_ptr<App> app, Secret pin, std::string stored) {
  AsyncSemaphore::Permit permit = co_await app->pin_hashing.acquire();
  auto work = [pin = std::move(pin), stored = std::move(stored)] {
    return crypto::verify_pin(pin.expose(), stored);
  };
  co_return co_await run_blocking(app->db.blocking_executor(), std::move(work));
}

awaitable<std::string> hash_pin_pooled(std::shared_ptr<App> app, Secret pin) {
  AsyncSemaphore::Permit permit = co_await app->pin_hashing.acquire();
  auto work = [pin = std::move(pin)] { return crypto::hash_pin(pin.expose()); };
  co_return co_await run_blocking(app->db.blocking_executor(), std::move(work));
}

}  // namespace vellix
