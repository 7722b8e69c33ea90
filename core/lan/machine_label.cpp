/*
 * Names this computer by its host name, falling back to a fixed label.
 */
#include "lan/machine_label.hpp"

#include "base/host_name.hpp"

namespace vellix::lan {

std::string machine_label(const Environment& env, ProcessRunner& runner) {
  return host_name(env, runner).value_or("This computer");
}

}  // namespace vellix::lan
