#pragma once
// This computer's host name as people know it, for the machine label and as
// the last-but-one fallback of the device identifier.

#include <optional>
#include <string>

#include "base/environment.hpp"
#include "base/process.hpp"

namespace vellix {

// The first of these that gives a value:
//   1. COMPUTERNAME, exactly as set (an empty value included) when it is
//      valid UTF-8;
//   2. HOSTNAME, likewise;
//   3. the `hostname` command's standard output, read as UTF-8 with invalid
//      sequences replaced and trimmed of white space at both ends, when not
//      empty (its exit status is not looked at).
// None when no source gives a value. Blocks while `hostname` runs (at most
// a few seconds): call it from a blocking thread.
std::optional<std::string> host_name(const Environment& env = system_environment(),
                                     ProcessRunner& runner = system_process_runner());

}  // namespace vellix
