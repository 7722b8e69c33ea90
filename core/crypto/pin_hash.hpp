#pragma once
// Seat PINs and the admin PIN are kept only as Argon2id hashes in PHC string
// form: "$argon2id$v=19$m=19456,t=2,p=1${salt}${hash}", salt 16 random bytes
// and hash 32 bytes, both Base64 without padding (97 characters in all).
//
// Both functions take the PIN exactly as typed (no trimming, no case
// folding). One call costs about 19 MiB and two passes over it: callers on
// the async runtime run them on the blocking pool.
//
// Thread-safety: reentrant.

#include <string>
#include <string_view>

#include "base/random.hpp"

namespace vellix::crypto {

// A new hash of `pin` with a fresh salt, so two hashes of one PIN differ.
// Fails with "hash: {reason}" only when the hashing library refuses.
std::string hash_pin(std::string_view pin, Random& rng = os_random());

// Whether `pin` matches `stored`. Any PHC string of argon2d, argon2i or
// argon2id (version 16 or 19, 19 when absent; m, t, p defaulting to 19456, 2
// and 1) is checked with the settings it carries; anything else, and a
// setting beyond what a PIN hash could sensibly use (m above 1 GiB, t or p
// above 16), answers false without hashing. Never fails.
bool verify_pin(std::string_view pin, std::string_view stored);

}  // namespace vellix::crypto
