/*
 * Makes a uniquely named directory under the system temporary directory and deletes it, with its
 * contents, on destruction.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>

namespace vellix::testing {

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "vellix-test-XXXXXX";
  std::string tmpl = base.string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vellix::testing
