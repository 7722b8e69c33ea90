#pragma once
// The result of a network scan (addresses, Wi-Fi device and network, the
// learner URL). The core stores it whole in App and replaces it whole.

namespace vellix::lan {

struct LanInfo {};

}  // namespace vellix::lan
