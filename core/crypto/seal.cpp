/*
 * Wraps libsodium for three tasks. It seals with ChaCha20-Poly1305 (IETF), keeping the nonce in
 * front of the ciphertext. It signs with Ed25519 keys built from a seed, and it hashes the device
 * id. seal, open_sealed and from_seed call sodium_ready first. sign relies on its key having come
 * from from_seed.
 */
#include "crypto/seal.hpp"

#include <sodium.h>

#include <stdexcept>

#include "base/base64.hpp"
#include "crypto/hash.hpp"

namespace vellix::crypto {
namespace {

void sodium_ready() {
  // The static initialiser runs sodium_init once, even under concurrent first calls. A failure is
  // remembered and thrown again on every later call.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw std::runtime_error("libsodium failed to initialise");
}

static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kNonceBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kTagBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == 32);
static_assert(crypto_sign_SEEDBYTES == 32 && crypto_sign_PUBLICKEYBYTES == 32);
static_assert(crypto_sign_SECRETKEYBYTES == 64 && crypto_sign_BYTES == 64);

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<std::uint8_t> seal(const Key32& key, std::span<const std::uint8_t> plaintext, Random& rng) {
  sodium_ready();
  // Worked example: a 5-byte plaintext gives 33 bytes, with the nonce at 0..11 and the ciphertext
  // plus tag at 12..32.
  std::vector<std::uint8_t> out(kNonceBytes + plaintext.size() + kTagBytes);
  rng.fill(std::span(out.data(), kNonceBytes));
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + kNonceBytes, &written, plaintext.data(),
                                            plaintext.size(), nullptr, 0, nullptr, out.data(), key.data());
  out.resize(kNonceBytes + written);
  return out;
}

std::vector<std::uint8_t> seal(const Key32& key, std::string_view plaintext, Random& rng) {
  return seal(key, bytes_of(plaintext), rng);
}

std::optional<std::vector<std::uint8_t>> open_sealed(const Key32& key, std::span<const std::uint8_t> sealed) {
  sodium_ready();
  if (sealed.size() < kSealOverhead) return std::nullopt;
  const auto body = sealed.subspan(kNonceBytes);
  // The length check above keeps body at least 16 bytes long, so this size cannot wrap below zero.
  // A sealed empty text opens to an empty vector.
  std::vector<std::uint8_t> out(body.size() - kTagBytes);
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, body.data(), body.size(),
                                                nullptr, 0, sealed.data(), key.data()) != 0) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

void wipe(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

SigningKey SigningKey::from_seed(const Key32& seed) {
  sodium_ready();
  SigningKey k;
  crypto_sign_seed_keypair(k.public_.data(), k.secret_.data(), seed.data());
  return k;
}

// Moves copy the bytes and then zero the source's secret, so only the target keeps a usable key.
// The source keeps its public key.
SigningKey::SigningKey(SigningKey&& other) noexcept : secret_(other.secret_), public_(other.public_) {
  wipe(other.secret_);
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    public_ = other.public_;
    wipe(other.secret_);
  }
  return *this;
}

SigningKey::~SigningKey() { wipe(secret_); }

Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

Signature SigningKey::sign(std::string_view message) const { return sign(bytes_of(message)); }

std::string device_id(const PublicKey& public_key, std::string_view machine_id) {
  std::string input = "vellix|";
  input.append(machine_id);
  input.push_back('|');
  input.append(base64_encode(public_key));
  // Keeps the first 32 characters of the hex digest.
  return sha256_hex(input).substr(0, 32);
}

}  // namespace vellix::crypto
