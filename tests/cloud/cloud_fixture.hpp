#pragma once
// A runtime and an in-process fake cloud for the cloud link's tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/secret.hpp"
#include "cloud/cloud_client.hpp"
#include "cloud/cloud_error.hpp"
#include "db/schema.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "records/check_in.hpp"
#include "records/result.hpp"
#include "runtime/runtime.hpp"
#include "support/http_environment.hpp"

namespace vellix::testing {

// What a failed call threw, in the two shapes the program shows.
struct Failure {
  std::string text;                       // the displayed text
  std::optional<std::string> cloud_code;  // set for a cloud::CloudError
  nlohmann::json extra;                   // the CloudError's extra
};

// The upload of a finished session `id` as the check-in builds it: a waec
// paper with theory, one chosen and one typed answer, on seat-4.
inline nlohmann::json result_upload_of(std::string id) {
  db::Session s;
  s.id = std::move(id);
  s.surface = "learn";
  s.seatId = "seat-4";
  s.configJson = R"({"surface":"learn","exam":"waec","subjects":["Physics"],"year":"2019","withTheory":true})";
  s.questionIdsJson = R"(["q1","q2"])";
  s.answersJson = R"({"q1":0})";
  s.typedJson = R"({"q2":"Newton "})";
  s.startedAt = "2026-03-01T09:00:00.000Z";
  s.submittedAt = "2026-03-01T10:00:00.000Z";
  s.timeUsedSec = 119.9;
  s.status = "submitted";
  records::ResultView r;
  r.bySubject = {{"Physics", 1, 2, 75}};
  s.resultJson = records::result_text(r);
  return records::result_upload(s);
}

// The registration form as the desktop interface sends it.
inline nlohmann::json register_input(std::string user_name, std::string password) {
  return nlohmann::json{{"firstName", "Bola"},
                        {"lastName", "Ade"},
                        {"userName", std::move(user_name)},
                        {"email", "b@x.ng"},
                        {"password", std::move(password)},
                        {"phoneNumber", "08012345678"},
                        {"schoolName", "Bright Stars"},
                        {"schoolLocation", "Lagos"},
                        {"isSchoolOwner", true},
                        {"heardAboutUs", "Vellix Desktop"}};
}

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
