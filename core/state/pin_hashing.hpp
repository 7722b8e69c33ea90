#pragma once
// PIN hashing and checking as the async side runs them: each on a thread of
// the hashing pool under one of its permits (runtime/hashing_pool.hpp), so
// that no async worker is held for the tens of milliseconds and 19 MiB one
// takes, and a burst waits in line instead of multiplying that memory.
//
// Thread-safety: may be called from any coroutine; each call owns its
// arguments.

#include <string>

#include "base/secret.hpp"
#include "runtime/runtime.hpp"

namespace vellix {

// crypto::verify_pin(pin, stored). Never fails, except that a hashing pool
// stopped before the check ran fails the wait.
awaitable<bool> verify_pin_async(Secret pin, std::string stored);

// crypto::hash_pin(pin); fails as hash_pin does.
awaitable<std::string> hash_pin_async(Secret pin);

}  // namespace vellix
