#pragma once
// Include in a test program that makes HTTP exchanges (cloud calls, the
// fake cloud): libcurl is set up once, before the first test starts any
// thread, as a program's main would do.

#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/http.hpp"

namespace vellix::testing {

class HttpEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // Tests talk to 127.0.0.1 only: a proxy set in the environment must not
    // carry that traffic elsewhere.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    cloud::http_global_init();
  }
};

inline ::testing::Environment* const kHttpEnvironment =
    ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

}  // namespace vellix::testing
