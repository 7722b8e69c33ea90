#pragma once
// The process environment behind a small interface so that tests can set
// variables without touching the real environment of the test program.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellix {

class Environment {
 public:
  virtual ~Environment() = default;
  // The variable's raw bytes, or none when it is not set. An empty value is
  // a set variable.
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The real environment of the process (getenv). Thread-safe as long as no
// thread changes the environment.
const Environment& system_environment();

// A fixed set of variables, for tests and tools.
class MapEnvironment final : public Environment {
 public:
  MapEnvironment() = default;
  explicit MapEnvironment(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  std::optional<std::string> get(std::string_view name) const override;
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace vellix
