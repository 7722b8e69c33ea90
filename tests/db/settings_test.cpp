#include "db/settings.hpp"

#include <gtest/gtest.h>

#include "records/account.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix::db {
namespace {

using records::Me;

class SettingsTest : public ::testing::Test {
 protected:
  vellix::testing::TempDir dir;
  Runtime rt{2, 4};
  Db db = Db::open(dir.file("vellix.db"), rt.blocking_executor());

  std::optional<std::string> get(const std::string& key) { return rt.block_on(get_setting(db, key)); }
  void set(const std::string& key, const std::string& value) { rt.block_on(set_setting(db, key, value)); }
  int rows() {
    auto count = [](SQLite::Database& c) { return c.execAndGet("SELECT count(*) FROM Setting").getInt(); };
    return rt.block_on(db.read(count));
  }
};

TEST_F(SettingsTest, TextValuesPersistAndReplace) {
  EXPECT_EQ(get(setting::kMode), std::nullopt);
  set(setting::kApiEndpoint, "");
  EXPECT_EQ(get(setting::kApiEndpoint), "");  // empty, not absent
  set(setting::kMode, "personal");
  set(setting::kMode, "centre");
  EXPECT_EQ(get(setting::kMode), "centre");
  EXPECT_EQ(rows(), 2);

  // A fresh handle on the same file sees what was written. Each store is
  // ended and waited for: a writer still closing as the test program exits
  // would write its log line into a logger already gone.
  db.shutdown();
  Db again = Db::open(dir.file("vellix.db"), rt.blocking_executor());
  EXPECT_EQ(rt.block_on(get_setting(again, setting::kMode)), "centre");
  again.shutdown();
}

TEST_F(SettingsTest, OnlyOneCountsAsASetFlag) {
  EXPECT_FALSE(flag_is_set(get(setting::kSetupDone)));
  for (const char* value : {"0", "true", "", " 1", "01"}) {
    set(setting::kSetupDone, value);
    EXPECT_FALSE(flag_is_set(get(setting::kSetupDone))) << value;
  }
  set(setting::kSetupDone, setting::kFlagOn);
  EXPECT_TRUE(flag_is_set(get(setting::kSetupDone)));
}

TEST_F(SettingsTest, JsonSettingsRoundTripAndUnreadableReadsAsNone) {
  EXPECT_EQ(rt.block_on(get_json_setting<Me>(db, setting::kMe)), std::nullopt);
  Me me{"s1", "ada", "Ada", "Obi", std::nullopt};
  rt.block_on(set_json_setting(db, setting::kMe, me));
  EXPECT_EQ(get(setting::kMe),
            R"({"id":"s1","username":"ada","firstName":"Ada","lastName":"Obi","email":null})");
  EXPECT_EQ(rt.block_on(get_json_setting<Me>(db, setting::kMe)), me);

  for (const char* bad : {R"({"id":"s1","username":"ada","firstName":"Ada"})", "not json", "", "[]"}) {
    set(setting::kMe, bad);
    EXPECT_EQ(rt.block_on(get_json_setting<Me>(db, setting::kMe)), std::nullopt) << bad;
  }
}

TEST_F(SettingsTest, EndpointFallsBackOnlyWhenAbsentOrUnreadable) {
  EXPECT_EQ(rt.block_on(read_api_endpoint(db)), VELLIX_CLOUD_ENDPOINT);
  set(setting::kApiEndpoint, "");
  EXPECT_EQ(rt.block_on(read_api_endpoint(db)), "");
  set(setting::kApiEndpoint, "http://127.0.0.1:7/graphql");
  EXPECT_EQ(rt.block_on(read_api_endpoint(db)), "http://127.0.0.1:7/graphql");

  // With the table gone every read fails: the endpoint falls back, while the
  // JSON read hands the store's error on.
  auto drop = [](SQLite::Database& c) { c.exec("DROP TABLE Setting"); };
  rt.block_on(db.write(drop));
  EXPECT_EQ(rt.block_on(read_api_endpoint(db)), VELLIX_CLOUD_ENDPOINT);
  EXPECT_ANY_THROW(rt.block_on(get_json_setting<Me>(db, setting::kMe)));
}

}  // namespace
}  // namespace vellix::db
