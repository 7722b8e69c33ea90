/*
 * Implements the error chain. with_context stores a new outer message together with the wrapped
 * exception_ptr. chain, root and error_chain walk that pointer by rethrowing it, descending
 * through each Error cause until a cause that is not an Error, or none, ends the walk.
 */
#include "base/error.hpp"

namespace vellix {

Error::Error(std::string message) : display_(std::move(message)) {}
Error::~Error() = default;
Error::Error(const Error&) = default;
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(const Error&) = default;
Error& Error::operator=(Error&&) noexcept = default;

Error Error::with_context(std::string context, std::exception_ptr cause) {
  Error e(std::move(context));
  e.cause_ = std::move(cause);
  return e;
}

namespace {
// Appends the texts of `p` and everything under it.
void collect(const std::exception_ptr& p, std::vector<std::string>& out) {
  // Rethrowing is the only way to reach the dynamic type behind an exception_ptr. A plain
  // std::exception has no cause of its own, so its text ends the list.
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const Error& e) {
    out.push_back(e.display());
    collect(e.cause(), out);
  } catch (const std::exception& e) {
    out.emplace_back(e.what());
  } catch (...) {
    out.emplace_back("unknown error");
  }
}
}  // namespace

std::string Error::chain() const {
  std::vector<std::string> parts{display_};
  collect(cause_, parts);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ": ";
    out += parts[i];
  }
  return out;
}

std::string Error::root() const {
  std::vector<std::string> parts{display_};
  collect(cause_, parts);
  // parts always holds at least display_, so back() never meets an empty vector; for a root error
  // it is display_ itself.
  return parts.back();
}

std::string error_chain(const std::exception_ptr& p) {
  if (!p) return {};
  try {
    std::rethrow_exception(p);
  } catch (const Error& e) {
    return e.chain();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string error_chain(const std::exception& e) {
  if (auto ve = dynamic_cast<const Error*>(&e)) return ve->chain();
  return e.what();
}

}  // namespace vellix
