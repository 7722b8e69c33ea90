#pragma once
// A data directory for the headless driver (vellixctl) as a computer leaves
// it: the keys file with known keys (for VELLIX_FILE_KEYS=1) and the
// migrated store, which the test seeds before any driver opens it.
//
//   CtlDataDir data;
//   data.with_store([](Runtime& rt, db::Db& db) {
//     rt.block_on(db::set_setting(db, db::setting::kMode, "centre"));
//   });
//   CtlProcess ctl({.program = VELLIX_CTL_PROGRAM, .data_dir = data.path()});

#include <filesystem>
#include <functional>
#include <string>

#include "crypto/keys.hpp"
#include "db/engine.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace vellix::testing {

class CtlDataDir {
 public:
  // Writes the keys file (owner-only) and creates the store.
  CtlDataDir();

  // The data directory (inside a temporary directory removed with this
  // object).
  std::filesystem::path path() const { return dir_.path() / "data"; }

  // Runs `f` on the store, on a runtime of its own, while no driver has it
  // open; the store is shut down afterwards.
  void with_store(const std::function<void(Runtime&, db::Db&)>& f) const;
  // Runs `sql` on the store the same way.
  void exec(std::string sql) const;

  crypto::Key32 data_key{};
  crypto::Key32 device_key{};

 private:
  TempDir dir_;
};

}  // namespace vellix::testing
