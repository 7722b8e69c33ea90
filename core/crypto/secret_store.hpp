#pragma once
// The system key store behind a small interface: one secret text per
// account under one service. On Linux it is the Secret Service (GNOME
// Keyring, KWallet, ...) through libsecret; tests use a fake.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vellix::crypto {

inline constexpr std::string_view kKeychainService = "com.tolvane.vellix.desktop";

// Thrown by a store when the entry for an account cannot even be addressed
// (as opposed to failing to read or write it).
class SecretEntryError : public Error {
 public:
  using Error::Error;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The account's secret, none when there is no such entry. Throws Error
  // (its text is the store's own) for any other failure, or
  // SecretEntryError when the entry cannot be addressed.
  virtual std::optional<std::string> get(std::string_view account) = 0;
  // Creates or overwrites the account's secret. Throws like get().
  virtual void set(std::string_view account, std::string_view secret) = 0;
};

// The Secret Service through libsecret, for `service`. Never prompts: an
// item in a locked keyring is an error, as is a keyring that is locked or
// missing when writing. Each call runs on a thread of its own and is given
// up after `limit` (the store's error then says so), so an unreachable or
// stuck service never hangs the caller. Constructing it connects to
// nothing. Not for use from several threads at once.
std::unique_ptr<SecretStore> make_system_secret_store(
    std::string service = std::string(kKeychainService),
    std::chrono::milliseconds limit = std::chrono::seconds(15));

// Runs `work` on a thread of its own and waits at most `limit` for it. When
// it ends in time, its exception (if any) is rethrown. Otherwise `cancel` is
// called, the wait goes on briefly for `work` to notice, and then the call
// fails with "{what} did not answer within {n} seconds" either way; a `work`
// that still runs is left to finish on its own thread, so it must own
// everything it touches.
void run_with_deadline(std::function<void()> work, std::function<void()> cancel,
                       std::chrono::milliseconds limit, std::string_view what);

}  // namespace vellix::crypto
