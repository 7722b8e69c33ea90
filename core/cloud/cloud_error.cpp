/*
 * Constructs the cloud error, handing the message to Error as its displayed text, and writes the
 * debug form.
 */
#include "cloud/cloud_error.hpp"

#include "records/json_form.hpp"

namespace vellix::cloud {

CloudError::CloudError(std::string code, std::string message, nlohmann::json extra)
    : Error(message), code_(std::move(code)), message_(std::move(message)), extra_(std::move(extra)) {}

std::ostream& operator<<(std::ostream& os, const CloudError& e) {
  // Each field goes through json_form::to_text, so the code and message print as quoted JSON
  // strings.
  return os << "CloudError { code: " << json_form::to_text(e.code())
            << ", message: " << json_form::to_text(e.message()) << ", extra: " << json_form::to_text(e.extra())
            << " }";
}

}  // namespace vellix::cloud
