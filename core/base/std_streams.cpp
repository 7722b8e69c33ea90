/*
 * Fills closed standard descriptors with /dev/null at start-up.
 */
#include "base/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vellix {

void reopen_closed_std_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF marks a closed descriptor; any other fcntl failure leaves it untouched.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // `open` takes the lowest free descriptor, which is `fd` itself when the lower ones are
    // already open, so no copy is needed then.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace vellix
