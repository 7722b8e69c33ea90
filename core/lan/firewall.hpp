#pragma once
// Registering the program with the system's application firewall so that
// learners' connections get in, and the outcome the core keeps in App for
// the centre status.

#include <memory>
#include <optional>
#include <string>

#include "base/process.hpp"

namespace vellix::lan {

// The outcome of the last firewall registration.
struct FirewallStatus {
  std::string message;
  std::optional<std::string> hint;  // never filled by a registration
  bool ok = false;

  bool operator==(const FirewallStatus&) const = default;
};

// The system's application firewall. Implementations never throw: every
// failure becomes ok = false. Blocking (may run a child process): call from
// a blocking thread, never from an async worker.
class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual FirewallStatus allow_incoming() = 0;
};

// Registers the program and gives the outcome; never fails.
inline FirewallStatus allow_in_firewall(Firewall& firewall) { return firewall.allow_incoming(); }

// Linux has no application firewall to register with: always ok, with a
// message that says so.
class NoApplicationFirewall final : public Firewall {
 public:
  FirewallStatus allow_incoming() override;
};

// The macOS application firewall: runs
//   /usr/libexec/ApplicationFirewall/socketfilterfw --add {executable}
// through `runner` (argument vector, time limit) and looks only at the exit
// status. `executable` is the running program's path, "vellix" when it
// could not be had.
class MacApplicationFirewall final : public Firewall {
 public:
  MacApplicationFirewall(ProcessRunner& runner, std::string executable)
      : runner_(runner), executable_(std::move(executable)) {}
  FirewallStatus allow_incoming() override;

 private:
  ProcessRunner& runner_;
  std::string executable_;
};

// The path of the running executable as text (invalid UTF-8 replaced), or
// none when it cannot be had.
std::optional<std::string> current_executable_path();

}  // namespace vellix::lan
