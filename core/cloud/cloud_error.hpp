#pragma once
// The error of a cloud operation that the cloud service refused with a
// GraphQL error. Its displayed text is the cloud's message alone; callers
// that need the code (the command error text shows "{code}: {message}", the
// check-in looks for "UNAUTHENTICATED") find it under any added context with
// Error::find<cloud::CloudError>().
//
// Every other failure of a cloud call (no reply, a reply that does not read,
// no data, an unexpected answer) is a plain vellix::Error with no code.

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "base/error.hpp"

namespace vellix::cloud {

// The code given to a cloud error whose entry carries no text code.
inline constexpr std::string_view kNoCloudCode = "ERROR";

// The code the cloud sends when the stored session has ended.
inline constexpr std::string_view kUnauthenticated = "UNAUTHENTICATED";

class CloudError : public Error {
 public:
  CloudError(std::string code, std::string message, nlohmann::json extra);

  // `extensions.code` of the error entry when it was a JSON string, else "ERROR".
  const std::string& code() const noexcept { return code_; }
  // The entry's message; also the displayed text.
  const std::string& message() const noexcept { return message_; }
  // The entry's `extensions` as received, or null when it had none.
  const nlohmann::json& extra() const noexcept { return extra_; }

 private:
  std::string code_;
  std::string message_;
  nlohmann::json extra_;
};

// Debug form: CloudError { code: "...", message: "...", extra: {...} }.
std::ostream& operator<<(std::ostream& os, const CloudError& e);

}  // namespace vellix::cloud
