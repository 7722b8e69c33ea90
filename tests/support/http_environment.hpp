#pragma once
// Include in a test program that makes HTTP exchanges (cloud calls, the
// fake cloud): libcurl is set up once, before the first test starts any
// thread, as a program's main would do.

#include <gtest/gtest.h>

#include "cloud/http.hpp"

namespace vellix::testing {

class HttpEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { cloud::http_global_init(); }
};

inline ::testing::Environment* const kHttpEnvironment =
    ::testing::AddGlobalTestEnvironment(new HttpEnvironment);

}  // namespace vellix::testing
