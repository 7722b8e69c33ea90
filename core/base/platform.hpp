#pragma once
// The operating system this build runs on, as the device record sent to the
// cloud and the status snapshot name it.

#include <string_view>

namespace vellix {

#if defined(__APPLE__)
inline constexpr std::string_view kPlatform = "macos";
#elif defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows";
#else
inline constexpr std::string_view kPlatform = "linux";
#endif

}  // namespace vellix
