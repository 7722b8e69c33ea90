#pragma once
// Sealing of secrets, the device signing key and the device identifier.
//
// A sealed value is: a 12-byte random nonce, the ChaCha20-Poly1305 (IETF,
// RFC 8439) ciphertext of the plaintext, and the 16-byte tag, with no
// associated data: always 28 bytes longer than its plaintext.
//
// Everything here keeps no state and may be used from any thread at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/random.hpp"

namespace vellix::crypto {

using Key32 = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kNonceBytes + kTagBytes;

// Seals `plaintext` under `key` with a fresh nonce from `rng`.
std::vector<std::uint8_t> seal(const Key32& key, std::span<const std::uint8_t> plaintext,
                               Random& rng = os_random());
std::vector<std::uint8_t> seal(const Key32& key, std::string_view plaintext, Random& rng = os_random());

// The plaintext, or none when `sealed` is not a value sealed under `key`
// (too short, damaged, or another key). Never throws for bad input.
std::optional<std::vector<std::uint8_t>> open_sealed(const Key32& key, std::span<const std::uint8_t> sealed);

// Zeroes memory in a way the compiler keeps.
void wipe(std::span<std::uint8_t> bytes);

// An Ed25519 signing key made from a 32-byte seed (the device key). The
// secret bytes are wiped when the object goes away; it cannot be copied.
class SigningKey {
 public:
  static SigningKey from_seed(const Key32& seed);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

  // The 32-byte compressed public point.
  const PublicKey& public_key() const { return public_; }
  // Pure Ed25519 (RFC 8032), deterministic.
  Signature sign(std::span<const std::uint8_t> message) const;
  Signature sign(std::string_view message) const;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};  // seed then public key (libsodium's form)
  PublicKey public_{};
};

// The device identifier: the first 32 lower-case hex characters of
// SHA-256("vellix|{machine_id}|{Base64 of public_key}").
std::string device_id(const PublicKey& public_key, std::string_view machine_id);

}  // namespace vellix::crypto
