// vellix: the desktop program. It reads no arguments; the environment gives
// the log filter (VELLIX_LOG), the log's colour style (VELLIX_LOG_STYLE) and
// the keys-file switch (VELLIX_FILE_KEYS), and, in the test build
// (vellix-window-test) only, VELLIX_WINDOW_TEST (see window_test_hook.hpp).

#include <signal.h>

#include <cstdio>
#include <exception>

#include "base/log.hpp"
#include "base/open_files.hpp"
#include "base/std_streams.hpp"
#include "cloud/http.hpp"
#include "run.hpp"

int main() {
  vellix::reopen_closed_std_streams();
  ::signal(SIGPIPE, SIG_IGN);
  vellix::cloud::http_global_init();
  vellix::log::init_from_env();
  // Every learner connection holds a descriptor; the server's connection cap
  // is sized from this limit.
  vellix::raise_open_file_limit();
  try {
    vellix::desktop::run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running Vellix Desktop: %s\n", e.what());
    return 1;
  }
  return 0;
}
