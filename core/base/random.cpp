/*
 * Produces random bytes, keys and version-4 UUIDs. `os_random` lazily creates one `OsRandom` whose
 * constructor initialises libsodium before any `randombytes_buf` call. `random_key` and `uuid_v4`
 * take any `Random`, so a predictable implementation can stand in.
 */
#include "base/random.hpp"

#include <sodium.h>

#include <stdexcept>

#include "crypto/hash.hpp"

namespace vellix {
namespace {

class OsRandom final : public Random {
 public:
  OsRandom() {
    // If this throws, the static in `os_random` stays unconstructed and the next call tries again.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  }
  void fill(std::span<std::uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

}  // namespace

Random& os_random() {
  static OsRandom instance;
  return instance;
}

std::array<std::uint8_t, 32> random_key(Random& rng) {
  std::array<std::uint8_t, 32> key{};
  rng.fill(key);
  return key;
}

std::string uuid_v4(Random& rng) {
  std::array<std::uint8_t, 16> b{};
  rng.fill(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = hex_lower(b);
  // The 32 hex digits are split at offsets 8, 12, 16 and 20, giving the 8-4-4-4-12 groups.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace vellix
