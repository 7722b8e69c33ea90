#pragma once
// The outcome of registering the program with the system's application
// firewall, kept in App for the centre status.

namespace vellix::lan {

struct FirewallOutcome {};

}  // namespace vellix::lan
