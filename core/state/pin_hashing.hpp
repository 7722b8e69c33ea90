#pragma once
// PIN hashing and verification as the async side runs them: on the blocking
// pool (an Argon2 hash holds about 19 MiB and a core for tens of
// milliseconds, which must not stall a worker), at most App::pin_hashing's
// permits at once; callers beyond that wait in line without a thread.
//
// Thread-safety: may be called from any task; each call owns its arguments.

#include <memory>
#include <string>

#include "base/secret.hpp"
#include "runtime/runtime.hpp"

namespace vellix {

class App;

// crypto::verify_pin(pin, stored) under a hashing permit. Never fails,
// except that a blocking pool that is gone fails the wait.
awaitable<bool> verify_pin_pooled(std::shared_ptr<App> app, Secret pin, std::string stored);

// crypto::hash_pin(pin) under a hashing permit; fails as hash_pin does.
awaitable<std::string> hash_pin_pooled(std::shared_ptr<App> app, Secret pin);

}  // namespace vellix
