#pragma once
// A text that must never reach a log line or a debug print: cloud session
// tokens, PINs as typed. Formatting it (fmt, streams, GoogleTest printing)
// shows "[redacted]"; the value itself is only reachable through expose().
// The buffer is wiped when the value goes away.

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

namespace vellix {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = default;
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  Secret& operator=(const Secret& other);
  Secret& operator=(Secret&& other) noexcept;
  ~Secret();

  // The clear text. Callers must not log or display it.
  const std::string& expose() const noexcept { return value_; }
  bool empty() const noexcept { return value_.empty(); }

  bool operator==(const Secret&) const = default;

 private:
  void wipe() noexcept;
  std::string value_;
};

inline constexpr std::string_view kRedacted = "[redacted]";

inline std::ostream& operator<<(std::ostream& os, const Secret&) { return os << kRedacted; }

}  // namespace vellix

template <>
struct fmt::formatter<vellix::Secret> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vellix::Secret&, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(vellix::kRedacted, ctx);
  }
};
