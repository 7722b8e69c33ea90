#include "base/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/unique_fd.hpp"

namespace vellix {

namespace fs = std::filesystem;

namespace {

std::error_code os_error(int err) { return std::error_code(err, std::system_category()); }

// Creates `dir` (and its missing parents) as 0700 exactly; an existing
// folder is left as it is. Sets `created` when `dir` itself was made here.
std::error_code create_missing(const fs::path& dir, bool& created) {
  created = false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? std::error_code() : os_error(ENOTDIR);
  if (errno != ENOENT) return os_error(errno);
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    bool ignored = false;
    if (std::error_code ec = create_missing(parent, ignored)) return ec;
  }
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) {
    if (errno != EEXIST) return os_error(errno);
    // Made by someone else a moment ago: theirs to keep as it is.
    if (::stat(dir.c_str(), &st) != 0) return os_error(errno);
    return S_ISDIR(st.st_mode) ? std::error_code() : os_error(ENOTDIR);
  }
  created = true;
  // The umask may have taken bits from the mode asked for; the folder is
  // new and ours, so it gets exactly 0700.
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return os_error(errno);
  return {};
}

}  // namespace

std::error_code make_private_dir(const fs::path& dir, std::string_view log_target, std::nothrow_t) noexcept {
  try {
    bool created = false;
    if (std::error_code ec = create_missing(dir, created)) return ec;
    if (created) return {};
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return os_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    if (st.st_uid != ::geteuid()) return {};  // another user's: not ours to change
    const unsigned mode = st.st_mode & 07777;
    if ((mode & 0077) == 0 && (mode & kPrivateDirMode) == kPrivateDirMode) return {};
    if (::fchmod(fd.get(), (mode & ~0077u) | kPrivateDirMode) != 0) return os_error(errno);
    log::info(log_target, "the folder {} was open to other users (mode {:04o}); it is private now (mode {:04o})",
              dir.string(), mode, (mode & ~0077u) | kPrivateDirMode);
    return {};
  } catch (...) {
    return os_error(ENOMEM);
  }
}

void make_private_dir(const fs::path& dir, std::string_view log_target) {
  if (std::error_code ec = make_private_dir(dir, log_target, std::nothrow)) {
    throw std::system_error(ec, dir.string());
  }
}

int open_private_file(const fs::path& file, int flags) noexcept {
  int fd = ::open(file.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return -1;
  // Exactly 0600: a umask may have taken bits the program needs from a new
  // file, and an existing file of ours may allow others more.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777) != kPrivateFileMode) {
    ::fchmod(fd, kPrivateFileMode);
  }
  return fd;
}

bool tighten_private_file(const fs::path& file) noexcept {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 07777 & ~kPrivateFileMode) == 0) return false;
  return ::fchmod(fd.get(), kPrivateFileMode) == 0;
}

}  // namespace vellix
