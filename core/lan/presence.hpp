#pragma once
// What a centre's LAN presence keeps alive while it runs (the mDNS
// responder and the names it announces), held by StartedCore.

namespace vellix::lan {

struct LanPresence;

}  // namespace vellix::lan
