// Check-in through the headless driver, against the in-process fake cloud,
// on a data directory seeded as a signed-in personal computer: the start-up
// task, the check_in and sync_info commands, a restart, and a session the
// cloud has ended. Every wait is bounded.

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.hpp"
#include "db/packs.hpp"
#include "db/settings.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "support/ctl_process.hpp"
#include "support/runtime_fixture.hpp"
#include "support/signed_in_data_dir.hpp"

namespace vellix {
namespace {

using testing::CtlProcess;
using testing::ok_of;

CtlProcess::Options ctl(const std::filesystem::path& data_dir) {
  return CtlProcess::Options{.program = VELLIX_CTL_PROGRAM, .data_dir = data_dir};
}

std::size_t probes(const fake::FakeCloud& cloud) {
  std::size_t n = 0;
  for (const auto& r : cloud.requests()) n += r.method == "GET" && r.target == "/graphql";
  return n;
}

std::size_t check_ins(const fake::FakeCloud& cloud) { return cloud.requests("desktopCheckIn").size(); }

// Whether every object in the text, at every depth, lists its members in
// ascending byte order.
bool members_sorted(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    std::string last;
    bool first = true;
    for (const auto& [key, value] : v.items()) {
      if (!first && !(last < key)) return false;
      first = false;
      last = key;
      if (!members_sorted(value)) return false;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if (!members_sorted(e)) return false;
    }
  }
  return true;
}

bool signature_verifies(const nlohmann::json& device) {
  auto key = base64_decode(device["publicKey"].get<std::string>());
  auto sig = base64_decode(device["signature"].get<std::string>());
  std::string message = device["deviceId"].get<std::string>() + "|" + device["timestamp"].get<std::string>();
  return key && sig && key->size() == crypto_sign_PUBLICKEYBYTES && sig->size() == crypto_sign_BYTES &&
         crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key->data()) == 0;
}

TEST(CtlCheckInTest, ASignedInComputerChecksInAtStartAndOnDemandAndStaysSignedIn) {
  fake::FakeCloud cloud;
  testing::SignedInDataDir data(cloud);
  // 45 activity lines from before: the page shows the newest 30.
  data.with_app([](Runtime& rt, const std::shared_ptr<App>& app) {
    for (int i = 1; i <= 45; ++i) rt.block_on(db::add_activity(app->db, "line " + std::to_string(i)));
  });
  cloud.clear_requests();

  {
    CtlProcess p(ctl(data.path()));
    ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
    // The start-up task: one probe, then one check-in (none was ever made).
    ASSERT_TRUE(testing::eventually([&] { return check_ins(cloud) == 1; })) << p.stderr_text();
    EXPECT_EQ(probes(cloud), 1u);

    auto summary = ok_of(p.command("check_in"));
    EXPECT_EQ(summary.dump(), R"({"packsWithUpdates":0,"resultsSent":0,"seatsUpdated":0,"theoryMarked":0})");
    auto sent = cloud.requests("desktopCheckIn");
    ASSERT_EQ(sent.size(), 2u);
    auto body = nlohmann::ordered_json::parse(sent[1].body);
    EXPECT_TRUE(members_sorted(body)) << sent[1].body;
    const nlohmann::json input = sent[1].variables["i"];
    EXPECT_TRUE(signature_verifies(input["device"])) << input.dump();
    EXPECT_EQ(input["packs"], nlohmann::json::array());
    EXPECT_EQ(input["results"], nlohmann::json::array());

    // A probe after the check-in: the check-in's time still shows.
    EXPECT_EQ(ok_of(p.command("probe_online")), nlohmann::json::parse(R"({"online":true,"synced":false})"));
    auto info = ok_of(p.command("sync_info"));
    EXPECT_EQ(info["resultsWaiting"], 0);
    EXPECT_EQ(info["usageWaiting"], 0);
    ASSERT_EQ(info["activity"].size(), 30u) << info.dump();
    EXPECT_EQ(info["activity"][0]["text"], "Connected to Vellix: 0 results sent, 0 seats checked.");
    EXPECT_EQ(info["activity"][1]["text"], "Connected to Vellix: 0 results sent, 0 seats checked.");
    EXPECT_EQ(info["activity"][2]["text"], "line 45");
    EXPECT_EQ(info["activity"][29]["text"], "line 18");
    const std::string shown = info["lastOnlineAt"];
    p.close_input();
    ASSERT_EQ(p.wait(), 0) << p.stderr_text();

    data.with_store([&](Runtime& rt, db::Db& db) {
      auto checked_in = rt.block_on(db::get_setting(db, db::setting::kLastCheckInAt));
      auto probed = rt.block_on(db::get_setting(db, db::setting::kLastOnlineAt));
      EXPECT_EQ(checked_in, shown);
      ASSERT_TRUE(probed);
      EXPECT_GT(*parse_rfc3339(*probed), *parse_rfc3339(shown)) << "the later probe does not show";
    });
  }

  {
    // A restart opens the stored session: a check-in succeeds. The last one
    // is recent, so the start-up task sends none.
    cloud.clear_requests();
    CtlProcess p(ctl(data.path()));
    ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
    ASSERT_TRUE(testing::eventually([&] { return probes(cloud) == 1; }));
    EXPECT_EQ(ok_of(p.command("check_in"))["resultsSent"], 0);
    EXPECT_EQ(check_ins(cloud), 1u);

    // The cloud ends the session.
    cloud.expire_tokens();
    EXPECT_EQ(p.command("check_in"), R"({"error": "NEEDS_PASSWORD"})");
    EXPECT_EQ(p.command("check_in"), R"({"error": "NEEDS_PASSWORD"})");
    EXPECT_EQ(check_ins(cloud), 2u) << "the second is refused before anything is sent";
    p.close_input();
    ASSERT_EQ(p.wait(), 0) << p.stderr_text();
  }
}

}  // namespace
}  // namespace vellix
