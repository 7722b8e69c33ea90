/*
 * Answers variable lookups either from the real process environment through getenv, or from a
 * fixed map; both give none for an unset name.
 */
#include "base/environment.hpp"

#include <cstdlib>

namespace vellix {
namespace {

class SystemEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a null-terminated string, so the name is copied into a std::string first.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
};

}  // namespace

const Environment& system_environment() {
  static const SystemEnvironment instance;
  return instance;
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vellix
