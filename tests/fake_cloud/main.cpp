// fake_cloud: the fake cloud as a program, for end-to-end tests that drive
// the desktop program or vellixctl from outside.
//
//   fake_cloud [--state FILE] [--tls DIR] [--bind ADDRESS]
//
// Prints its port as the first line of standard output, then serves until
// it gets SIGTERM (or SIGINT) or its standard input ends. --state applies a
// JSON document of state and knobs at start; --tls serves https with a
// self-signed certificate made in DIR; --bind listens on that IPv4 address
// instead of 127.0.0.1 (only inside a network namespace of the test's own).
// The control routes under /_control/
// set and read the rest (see README.md).

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "fake_cloud/fake_cloud.hpp"

int main(int argc, char** argv) {
  using vellix::fake::FakeCloud;
  std::string state_file;
  std::string tls_dir;
  std::string bind_address = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--state" && i + 1 < argc) {
      state_file = argv[++i];
    } else if (arg == "--tls" && i + 1 < argc) {
      tls_dir = argv[++i];
    } else if (arg == "--bind" && i + 1 < argc) {
      bind_address = argv[++i];
    } else {
      std::cerr << "usage: fake_cloud [--state FILE] [--tls DIR] [--bind ADDRESS]\n";
      return 2;
    }
  }

  // Every thread started from here on inherits the blocked signals, so only
  // sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    FakeCloud::Options options;
    options.bind_address = bind_address;
    if (!tls_dir.empty()) options.tls = vellix::fake::make_test_certificate(tls_dir);
    FakeCloud cloud(std::move(options));
    if (!state_file.empty()) {
      std::ifstream in(state_file);
      if (!in) throw std::runtime_error("cannot read " + state_file);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      cloud.apply(vellix::fake::Json::parse(text));
    }
    std::cout << cloud.port() << std::endl;

    // The end of standard input stops the program like SIGTERM does.
    std::thread([] {
      char buf[256];
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();

    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::cerr << "fake_cloud: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
