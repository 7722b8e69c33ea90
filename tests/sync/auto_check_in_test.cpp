// The automatic check-in rule on the test's clocks against the in-process
// fake cloud: when a check-in is due, the two-minute spacing of attempts
// (two submissions 30 s apart, 20 callers at once), and the hook that exam
// submissions start.

#include "sync/auto_check_in.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/log.hpp"
#include "sync/check_in_fixture.hpp"

namespace vellix {
namespace {

using namespace std::chrono_literals;

// Runs sync::auto_check_in to its end on the fixture's runtime; the result holds a summary when a
// check-in was made and is empty when the rule declined or the attempt failed.
class AutoCheckInTest : public testing::CheckInFixture {
 protected:
  std::optional<sync::CheckInSummary> auto_check_in(const std::shared_ptr<App>& a) {
    return run(sync::auto_check_in(a));
  }
  std::optional<sync::CheckInSummary> auto_check_in() { return auto_check_in(app); }
};

TEST_F(AutoCheckInTest, ChecksInWhenResultsWaitOrTheLastCheckInIsOverSixHoursOld) {
  struct Case {
    std::string name;
    bool online = true;
    bool signed_in = true;
    std::optional<std::string> mode = "personal";
    std::optional<std::string> setup_done;
    std::optional<std::chrono::seconds> last_ago;  // lastCheckInAt this long before now
    std::optional<std::string> last_text;          // or this text
    bool waiting = false;                          // a finished session is unsent
    bool due = false;
  };
  // Each case changes one condition from a due baseline of online, signed in and personal. Due
  // needs personal mode or a centre whose setup is done, and then a waiting result, no earlier
  // check-in, an unreadable time or one strictly over 21600 s old: exactly 21600 s is not due,
  // 21601 s is, and a time an hour ahead is not.
  const std::vector<Case> cases = {
      {.name = "offline, results waiting", .online = false, .waiting = true},
      {.name = "signed out, results waiting", .signed_in = false, .waiting = true},
      {.name = "no mode", .mode = std::nullopt, .waiting = true},
      {.name = "another mode", .mode = "kiosk", .waiting = true},
      {.name = "centre not set up", .mode = "centre", .setup_done = "0", .waiting = true},
      {.name = "centre set up", .mode = "centre", .setup_done = "1", .waiting = true, .due = true},
      {.name = "never checked in", .due = true},
      {.name = "exactly 21600 s ago", .last_ago = 21600s},
      {.name = "21601 s ago", .last_ago = 21601s, .due = true},
      {.name = "an hour ahead", .last_ago = -3600s},
      {.name = "not a time", .last_text = "yesterday", .due = true},
      {.name = "10 s ago, a result waiting", .last_ago = 10s, .waiting = true, .due = true},
  };
  for (const Case& c : cases) {
    // A directory and App per case, so no setting or stored session carries into the next case.
    testing::TempDir where;
    auto a = app_in(where);
    a->online = c.online;
    if (c.signed_in) sign_in(a);
    if (c.mode) {
      run(db::set_setting(a->db, db::setting::kMode, *c.mode));
    } else {
      // app_in always writes mode "personal", so the no-mode case has to delete the row.
      run(a->db.write([](SQLite::Database& conn) { conn.exec("DELETE FROM Setting WHERE key = 'mode'"); }));
    }
    if (c.setup_done) run(db::set_setting(a->db, db::setting::kSetupDone, *c.setup_done));
    // The time comes from the fixture's wall clock, the one the App is given; a negative offset
    // puts it ahead of now.
    if (c.last_ago) run(db::set_setting(a->db, db::setting::kLastCheckInAt, format_rfc3339(wall->now() - *c.last_ago)));
    if (c.last_text) run(db::set_setting(a->db, db::setting::kLastCheckInAt, *c.last_text));
    if (c.waiting) store(finished("waiting", "2026-03-01T09:20:00.000Z"), a);

    // The fake cloud is shared by every case, so requests are counted as a difference.
    const std::size_t before = check_ins();
    auto summary = auto_check_in(a);
    EXPECT_EQ(summary.has_value(), c.due) << c.name;
    EXPECT_EQ(check_ins() - before, c.due ? 1u : 0u) << c.name;
    // The one waiting session goes out with the due check-in.
    if (c.due && c.waiting) EXPECT_EQ(summary->resultsSent, 1) << c.name;
  }
}

TEST_F(AutoCheckInTest, AttemptsComeAtMostEveryTwoMinutes) {
  app->online = true;
  sign_in();
  // Two submissions 30 s apart: the second's result waits for a later one.
  store(finished("first", "2026-03-01T09:20:00.000Z"));
  // The first attempt is at monotonic time 0.
  ASSERT_TRUE(auto_check_in());
  store(finished("second", "2026-03-01T09:20:30.000Z"));
  // Only 30 s after the first attempt: refused without a request.
  mono->advance(30);
  EXPECT_FALSE(auto_check_in());
  EXPECT_EQ(check_ins(), 1u);
  EXPECT_EQ(unsent_ids(), std::vector<std::string>{"second"});
  // Now 120 s after the first attempt: allowed.
  mono->advance(90);
  ASSERT_TRUE(auto_check_in());
  EXPECT_TRUE(unsent_ids().empty());

  // A failed attempt counts too; it is logged and given back as none.
  store(finished("third", "2026-03-01T09:21:00.000Z"));
  cloud.set_fault("desktopCheckIn", fake::Fault::error("DOWN", "Down for repairs."));
  // At 240 s the injected error makes this attempt fail, yet it still reaches the cloud and counts
  // as one.
  mono->advance(120);
  {
    log::Capture logs;
    EXPECT_FALSE(auto_check_in());
    EXPECT_TRUE(logs.contains("WARN vellix_core::app: automatic check-in: Down for repairs."));
  }
  cloud.clear_fault("desktopCheckIn");
  // 119.9 s after the failed attempt is still too soon; the three requests are the two successes
  // and the failure.
  mono->advance(119.9);
  EXPECT_FALSE(auto_check_in());
  EXPECT_EQ(check_ins(), 3u);
  // Exactly 120 s after the failed attempt is allowed, and it sends the waiting third result.
  mono->advance(0.1);
  log::Capture logs;
  EXPECT_TRUE(auto_check_in());
  EXPECT_TRUE(logs.contains("INFO vellix_core::app: automatic check-in: 1 result(s) sent"));
}

TEST_F(AutoCheckInTest, TwentyCallersAtOnceMakeOneCheckIn) {
  app->online = true;
  sign_in();
  store(finished("s1", "2026-03-01T09:20:00.000Z"));
  std::vector<std::future<std::optional<sync::CheckInSummary>>> calls;
  // All twenty start on the runtime before any is awaited, so they overlap; the futures let the
  // test wait from this thread.
  for (int i = 0; i < 20; ++i) calls.push_back(asio::co_spawn(rt.executor(), sync::auto_check_in(app), asio::use_future));
  int ran = 0;
  for (auto& call : calls) {
    // A bounded wait, so a stuck caller fails the test instead of hanging it.
    ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
    // Only one caller makes the check-in; the others finish with none.
    ran += call.get().has_value();
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(check_ins(), 1u);
}

TEST_F(AutoCheckInTest, ASubmissionStartsTheRuleThroughTheHook) {
  app->online = true;
  sign_in();
  store(finished("s1", "2026-03-01T09:20:00.000Z"));
  spawn_auto_check_in(app, rt.executor());  // no hook yet: nothing
  // Installing the hook on the App is what lets the next spawn run the rule.
  sync::install_auto_check_in(*app);
  spawn_auto_check_in(app, rt.executor());
  // spawn_auto_check_in does not wait for the check-in, so the test polls until the session is
  // sent.
  EXPECT_TRUE(testing::eventually([&] { return unsent_ids().empty(); }));
  EXPECT_EQ(check_ins(), 1u);
}

}  // namespace
}  // namespace vellix
