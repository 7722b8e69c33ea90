/*
 * Reads and raises the soft RLIMIT_NOFILE limit, reporting an unbounded limit as kMaxOpenFiles so
 * that callers always get a finite number.
 */
#include "base/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <system_error>

#include "base/log.hpp"

namespace vellix {

namespace {

constexpr char kTarget[] = "vellix_core";

std::uint64_t bounded(rlim_t value) {
  return value == RLIM_INFINITY ? kMaxOpenFiles : static_cast<std::uint64_t>(value);
}

}  // namespace

std::uint64_t open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return kMaxOpenFiles;
  return bounded(lim.rlim_cur);
}

std::uint64_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::warn(kTarget, "open-file limit: {}", std::system_category().message(errno));
    return kMaxOpenFiles;
  }
  // The target is the hard limit capped at kMaxOpenFiles: a hard limit of 1048576, or none, gives
  // 65536; a hard limit of 4096 gives 4096.
  rlim_t wanted = lim.rlim_max == RLIM_INFINITY || lim.rlim_max > kMaxOpenFiles
                      ? static_cast<rlim_t>(kMaxOpenFiles)
                      : lim.rlim_max;
  // A soft limit that is already unbounded, or at least the target, is never lowered.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < wanted) {
    rlimit raised = lim;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      lim.rlim_cur = wanted;
    } else {
      log::warn(kTarget, "raising the open-file limit to {}: {}", static_cast<std::uint64_t>(wanted),
                std::system_category().message(errno));
    }
  }
  // After a failed setrlimit, the old soft limit is the one logged and returned.
  const std::uint64_t in_force = bounded(lim.rlim_cur);
  log::info(kTarget, "open-file limit: {}", in_force);
  return in_force;
}

}  // namespace vellix
