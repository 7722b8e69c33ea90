/*
 * Wraps the PIN check and hash as closures that own the moved PIN and stored text. Each closure is
 * awaited through run_hashing, so the work runs off the calling coroutine.
 */
#include "state/pin_hashing.hpp"

#include "crypto/pin_hash.hpp"
#include "runtime/hashing_pool.hpp"

namespace vellix {

awaitable<bool> verify_pin_async(Secret pin, std::string stored) {
  auto check = [pin = std::move(pin), stored = std::move(stored)] {
    return crypto::verify_pin(pin.expose(), stored);
  };
  co_return co_await run_hashing(std::move(check));
}

awaitable<std::string> hash_pin_async(Secret pin) {
  auto hash = [pin = std::move(pin)] { return crypto::hash_pin(pin.expose()); };
  co_return co_await run_hashing(std::move(hash));
}

}  // namespace vellix
