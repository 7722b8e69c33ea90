#pragma once
// The label people know this computer by, as the centre status shows it and
// the device record sends it.

#include <string>

#include "base/environment.hpp"
#include "base/process.hpp"

namespace vellix::lan {

// host_name() when it gives a name (an empty one included), else
// "This computer". Blocking (may run `hostname`): call it from a blocking
// thread.
std::string machine_label(const Environment& env = system_environment(),
                          ProcessRunner& runner = system_process_runner());

}  // namespace vellix::lan
