// GET /api/health: no sign-in, no centre check, never fails.

#include <gtest/gtest.h>

#include "server/learner_replies.hpp"
#include "server/server_fixture.hpp"

namespace vellix::server::testing {
namespace {

class HealthTest : public ServerTest {
 protected:
  void SetUp() override { start(); }

  // Fetches /api/health and checks the 200 status and JSON content type before handing back the
  // body; when no reply arrives it returns an empty string, so the caller's comparison fails
  // instead of dereferencing an empty result.
  std::string health() {
    auto r = fetch(get("/api/health"));
    EXPECT_TRUE(r);
    if (!r) return {};
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    return r->body;
  }
};

TEST_F(HealthTest, ModeAndCentreNameAsStoredOrTheirDefaults) {
  EXPECT_EQ(
      health(),
      R"({"centreName":null,"mode":"none","ok":true,"serverTime":"2026-03-01T09:30:05+00:00","version":"0.2.0"})");

  set_setting("mode", "personal");
  EXPECT_EQ(
      health(),
      R"({"centreName":null,"mode":"personal","ok":true,"serverTime":"2026-03-01T09:30:05+00:00","version":"0.2.0"})");

  set_setting("mode", "centre");
  set_setting("centre", std::string(kCentre));
  EXPECT_EQ(
      health(),
      R"({"centreName":"Bright Future CBT","mode":"centre","ok":true,"serverTime":"2026-03-01T09:30:05+00:00","version":"0.2.0"})");

  // The centre setting now holds JSON without the full record, so centreName falls back to null
  // while the stored mode still shows.
  set_setting("centre", R"({"id":"c1"})");  // does not read as the record
  EXPECT_EQ(
      health(),
      R"({"centreName":null,"mode":"centre","ok":true,"serverTime":"2026-03-01T09:30:05+00:00","version":"0.2.0"})");
}

TEST_F(HealthTest, ServerTimeHasItsFractionOnlyWhenNeeded) {
  // The other tests run at kNow, a whole second, and show no fraction; moving the clock 120 ms
  // later brings in the ".120" part.
  clock->t = kNow + std::chrono::milliseconds(120);
  EXPECT_NE(health().find(R"("serverTime":"2026-03-01T09:30:05.120+00:00")"), std::string::npos);
}

TEST_F(HealthTest, AnUnreadableStoreStillAnswers) {
  // Dropping the Setting table makes every setting read fail, yet the reply is still 200 with the
  // defaults, the same as an empty store.
  rt.block_on(app->db.write([](SQLite::Database& c) { c.exec("DROP TABLE Setting"); }));
  EXPECT_EQ(
      health(),
      R"({"centreName":null,"mode":"none","ok":true,"serverTime":"2026-03-01T09:30:05+00:00","version":"0.2.0"})");
}

}  // namespace
}  // namespace vellix::server::testing
