/*
 * Turns a failed command's exception into the one text the desktop shows: a cloud refusal anywhere
 * in our error's chain puts its code first, and any other exception gives its own text.
 */
#include "commands/error_text.hpp"

#include <fmt/format.h>

#include "base/error.hpp"
#include "cloud/cloud_error.hpp"

namespace vellix::commands {

std::string error_text(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) {
    if (const auto* cloud = ours->find<cloud::CloudError>()) {
      return fmt::format("{}: {}", cloud->code(), ours->display());
    }
    return ours->display();
  }
  return error.what();
}

std::string error_text(const std::exception_ptr& error) {
  // An empty pointer gives the empty text.
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return error_text(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace vellix::commands
