#pragma once
// The computer's two secret keys: `device-key` (seed of the Ed25519 signing
// key) and `data-key` (the sealing key). Each is 32 random bytes made on the
// first start and kept outside the store, as padded standard Base64 text:
// in the system key store (service com.tolvane.vellix.desktop, account =
// the key's name), or, when VELLIX_FILE_KEYS is exactly "1", in the
// development keys file `dev-keys.json` of the data directory (a JSON object
// whose members are the key names).
//
// The keys file is written with mode 0600 and replaced atomically (a private
// temporary file in the same directory, flushed to disk, then renamed over
// the old one), so it never holds half a write. A keys file that does not
// hold a JSON object is kept beside it as "dev-keys.json.damaged-{time}"
// before new keys are written, never overwritten.
//
// Used only during start, on one thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/environment.hpp"
#include "base/random.hpp"
#include "crypto/seal.hpp"
#include "crypto/secret_store.hpp"

namespace vellix::crypto {

inline constexpr std::string_view kDeviceKeyName = "device-key";
inline constexpr std::string_view kDataKeyName = "data-key";
inline constexpr std::string_view kKeysFileName = "dev-keys.json";

// Whether the keys file is used: VELLIX_FILE_KEYS is exactly "1".
bool use_keys_file(const Environment& env);

// The key store in use: the keys file at `file` when set, else `keychain`.
struct KeyStore {
  std::optional<std::filesystem::path> file;
  SecretStore* keychain = nullptr;
};

// Padded standard Base64 of the key (44 characters).
std::string encode_key(const Key32& key);

// Trims white space, decodes strict padded standard Base64 (failure: context
// "decode stored key") and checks the length ("stored key has the wrong
// length").
Key32 decode_stored_key(std::string_view text);

// The stored key, none when the store has no such key. Errors:
//   keychain: "open keychain entry" (context), "read {name} from the
//             keychain: {store's error}";
//   keys file: the file system's error when the file exists but cannot be
//             read; a file that is not a JSON object, or lacks the member,
//             or holds a member that is not a string, gives none;
//   both:     the decoding errors of decode_stored_key.
std::optional<Key32> load_key(const KeyStore& store, std::string_view name);

// Stores the key, replacing an earlier one. Errors: keychain "open keychain
// entry" (context), "write {name} to the keychain: {store's error}"; keys
// file: the file system's error. Other members of the keys file are kept.
void store_key(const KeyStore& store, std::string_view name, const Key32& key);

// The keys as the core holds them. The data key is wiped on destruction.
struct Keys {
  SigningKey device_key;
  Key32 data_key{};

  Keys(SigningKey device, const Key32& data) : device_key(std::move(device)), data_key(data) {}
  Keys(Keys&& other) noexcept;
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;
  Keys& operator=(Keys&&) = delete;
  ~Keys();
};

// Keys at start: chooses the store from `env`, loads `device-key` then
// `data-key`, making each from 32 bytes of `rng` and storing it when it is
// missing, and makes the signing key. Every failure is thrown with the
// context "open the keychain". Temporary copies of key bytes are wiped.
Keys load_or_create_keys(const std::filesystem::path& data_dir, const Environment& env, SecretStore& keychain,
                         Random& rng = os_random());

// The same with the process environment and the system key store.
Keys load_or_create_keys(const std::filesystem::path& data_dir);

}  // namespace vellix::crypto
