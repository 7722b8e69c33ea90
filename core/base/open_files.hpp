#pragma once
// The process's limit on open descriptors (RLIMIT_NOFILE). Every learner
// connection holds one, so the learner server sizes its connection cap from
// this limit; the program raises it as far as it may when it starts.

#include <cstdint>

namespace vellix {

// The highest soft limit the program asks for.
inline constexpr std::uint64_t kMaxOpenFiles = 65'536;

// Raises the soft open-file limit to the hard limit, but not above
// kMaxOpenFiles (a soft limit already higher is left as it is), logs the
// limit then in force ("open-file limit: {}", target vellix_core, info; a
// warning with the system's text when raising fails) and answers it.
// Call it once at process start, before threads start.
std::uint64_t raise_open_file_limit();

// The soft open-file limit in force now (kMaxOpenFiles for one without a
// bound, or when it cannot be read).
std::uint64_t open_file_limit();

}  // namespace vellix
