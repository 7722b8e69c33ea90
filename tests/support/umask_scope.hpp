#pragma once
// Sets the process's umask for the life of the object, then puts back the
// one before. The umask is process-wide: only for tests that make files
// while no other test runs.

#include <sys/stat.h>

namespace vellix::testing {

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// The permission bits of `path` (following a link), or -1 when it cannot be
// looked at.
inline int mode_of(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace vellix::testing
