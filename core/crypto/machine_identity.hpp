#pragma once
// Where the machine part of the device identifier comes from.
//
// The platform identifier is the hardware UUID that `ioreg -rd1 -c
// IOPlatformExpertDevice` prints on macOS, and the systemd/D-Bus machine id
// (/etc/machine-id, then /var/lib/dbus/machine-id) on Linux. When the
// platform gives none, the host name stands in, and "unknown-machine" when
// there is no host name either.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/process.hpp"

namespace vellix::crypto {

class MachineIdentity {
 public:
  virtual ~MachineIdentity() = default;
  // The platform's identifier of this computer, or none.
  virtual std::optional<std::string> platform_id() = 0;
  // The host name (vellix::host_name), or none.
  virtual std::optional<std::string> host_name() = 0;
};

// The real platform, running child processes with `runner` and reading
// variables from `env`. Blocks while a child runs.
class SystemMachineIdentity final : public MachineIdentity {
 public:
  explicit SystemMachineIdentity(ProcessRunner& runner = system_process_runner(),
                                 const Environment& env = system_environment())
      : runner_(runner), env_(env) {}
  std::optional<std::string> platform_id() override;
  std::optional<std::string> host_name() override;

 private:
  ProcessRunner& runner_;
  const Environment& env_;
};

// platform_id(), else host_name(), else "unknown-machine".
std::string machine_identifier(MachineIdentity& machine);

// From `ioreg -rd1 -c IOPlatformExpertDevice` output: the first line that
// contains "IOPlatformUUID" and splits at '"' into at least four fields
// gives its fourth field (the quoted value after "IOPlatformUUID" =).
std::optional<std::string> parse_ioreg_platform_uuid(std::string_view output);

// The first of `files` that holds a machine id (32 lower-case hex digits,
// surrounding white space ignored). Unreadable files, and files holding
// anything else (such as "uninitialized"), are skipped.
std::optional<std::string> read_machine_id(const std::vector<std::filesystem::path>& files);

}  // namespace vellix::crypto
