#pragma once
// A data directory for the headless driver (vellixctl) as a computer leaves
// it once its user signed in, in personal mode, against a fake cloud:
// apiEndpoint is the fake, the session came from the fake's desktopLogin and
// was kept by the program's own save_session, sealed under the data key of
// the keys file that vellixctl reads with VELLIX_FILE_KEYS=1.
//
//   fake::FakeCloud cloud;
//   SignedInDataDir data(cloud);          // account "ada" / "pw" added to the fake
//   data.with_app([](Runtime& rt, const std::shared_ptr<App>& app) { ... more seeding ... });
//   CtlProcess ctl({.program = VELLIX_CTL_PROGRAM, .data_dir = data.path()});
//
// The seeding runs before any driver opens the store.

#include <functional>
#include <memory>
#include <string>

#include "fake_cloud/fake_cloud.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"
#include "support/ctl_data_dir.hpp"

namespace vellix::testing {

// The account the seeding signs in with (added to the fake when missing).
fake::Account signed_in_account();

class SignedInDataDir : public CtlDataDir {
 public:
  struct Options {
    std::string mode = "personal";
    fake::Account account = signed_in_account();
  };

  // Adds the account to `cloud` and signs it in as described above. Throws
  // the sign-in's error.
  explicit SignedInDataDir(fake::FakeCloud& cloud) : SignedInDataDir(cloud, Options{}) {}
  SignedInDataDir(fake::FakeCloud& cloud, Options options);

  // Runs `f` with an App over the data directory, built with the keys of
  // the keys file (what vellixctl opens), on a runtime of its own, while no
  // driver has the store open; the store is shut down afterwards.
  void with_app(const std::function<void(Runtime&, const std::shared_ptr<App>&)>& f) const;
};

}  // namespace vellix::testing
