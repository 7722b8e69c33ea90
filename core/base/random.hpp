#pragma once
// Randomness behind a small interface so that tests can make it predictable.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vellix {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out` with random bytes. Never fails.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

// Operating-system random bytes (getrandom through libsodium).
Random& os_random();

std::array<std::uint8_t, 32> random_key(Random& rng = os_random());

// A random version-4 UUID in its lower-case 8-4-4-4-12 text form.
std::string uuid_v4(Random& rng = os_random());

}  // namespace vellix
