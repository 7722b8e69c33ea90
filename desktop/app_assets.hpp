#pragma once
// The desktop interface (ui/desktop/dist) built into the vellix program; the
// table is generated at build time by core/server/learner_assets.cmake.

#include "server/learner_assets.hpp"

namespace vellix::desktop {

// Sorted by path, bytewise ascending; paths without a leading slash.
server::AssetTable desktop_assets();

}  // namespace vellix::desktop
