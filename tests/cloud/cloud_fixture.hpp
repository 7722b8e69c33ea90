#pragma once
// A runtime and an in-process fake cloud for the cloud link's tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/secret.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/cloud_error.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "runtime/runtime.hpp"
#include "support/http_environment.hpp"

namespace vellix::testing {

// What a failed call threw, in the two shapes the program shows.
struct Failure {
  std::string text;                       // the displayed text
  std::optional<std::string> cloud_code;  // set for a cloud::CloudError
  nlohmann::json extra;                   // the CloudError's extra
};

class CloudTest : public ::testing::Test {
 protected:
  Runtime rt{2, 4};
  fake::FakeCloud cloud;

  cloud::CloudClient client(std::optional<std::string> token = std::nullopt) {
    std::optional<Secret> secret;
    if (token) secret.emplace(*token);
    return cloud::new_cloud_client(cloud.endpoint(), std::move(secret));
  }

  template <class T>
  T run(awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // Runs a call that must fail and gives what it threw.
  template <class T>
  Failure failure(awaitable<T> task) {
    try {
      rt.block_on(std::move(task));
    } catch (const cloud::CloudError& e) {
      return Failure{e.display(), e.code(), e.extra()};
    } catch (const Error& e) {
      return Failure{e.display(), std::nullopt, nullptr};
    }
    ADD_FAILURE() << "the call succeeded";
    return {};
  }
};

}  // namespace vellix::testing
