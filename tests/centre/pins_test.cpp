// New PINs, the stored PIN hash, and the PIN reset with its notes, against a
// real store and the in-process fake cloud.

#include "centre/pins.hpp"

#include <gtest/gtest.h>

#include <string>

#include "centre_fixture.hpp"
#include "cloud/operations.hpp"
#include "commands/centre_commands.hpp"
#include "support/scripted_random.hpp"

namespace vellix::centre {
namespace {

using testing::ScriptedRandom;

// One draw of new_pin: 4 bytes read as a little-endian number.
void push_draw(ScriptedRandom& rng, std::uint32_t n) {
  // Bytes go in low byte first, so new_pin reads the number back unchanged: 1234 is 0x04D2 and is
  // pushed as D2, 04, 00, 00.
  rng.push_bytes({static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                  static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)});
}

// new_pin takes each draw modulo 10000 as four digits. The first five draws (0000, 1234, 6789,
// 3210, 9876) must all be rejected as patterned, because the sixth, 0042, is what comes back after
// exactly six reads.
TEST(NewPinTest, PatternedDrawsAreDrawnAgainAndOthersKept) {
  ScriptedRandom rng;
  for (std::uint32_t n : {0u, 1234u, 6789u, 3210u, 19876u}) push_draw(rng, n);  // 19876 % 10000 = 9876
  push_draw(rng, 4'294'960'042u);                                               // % 10000 = 0042
  EXPECT_EQ(new_pin(rng), "0042");
  EXPECT_EQ(rng.calls(), 6u);

  // Each of these is accepted on its first draw. The 20000 added to each shows that only the value
  // modulo 10000 matters. Near-sequences such as 1233 and 2468 are not counted as patterned.
  for (const char* kept : {"0042", "1233", "8901", "2468", "1098"}) {
    ScriptedRandom one;
    push_draw(one, static_cast<std::uint32_t>(std::stoul(kept)) + 20000);
    EXPECT_EQ(new_pin(one), kept);
    EXPECT_EQ(one.calls(), 1u) << kept;
  }

  // This counts every four-digit string and fixes how many are rejected, so a change to
  // is_patterned_pin that widens or narrows the set fails here.
  int patterned = 0;
  for (int n = 0; n < 10000; ++n) patterned += is_patterned_pin(fmt::format("{:04}", n));
  EXPECT_EQ(patterned, 24);
}

class PinResetTest : public testing::CentreFixture {
 protected:
  void SetUp() override {
    // Seat s1 belongs to ada.k, and s2 has no username; the refusal test relies on s2 being empty.
    testing::Json seats =
        testing::Json::array({testing::fake_seat("s1", 1, "ada.k", "Ada King"), testing::fake_seat("s2", 2)});
    seated_centre(std::move(seats));
  }

  records::SeatCredential reset(std::string seat_id, bool website) {
    return run(commands::reset_pin(app, std::move(seat_id), website));
  }
};

TEST_F(PinResetTest, SaveSeatPinClearsTheLockOutAndIgnoresUnknownSeats) {
  // The seat starts with four failures and a far-off lock, so the test can show that saving a PIN
  // clears both.
  run(db::set_pin_fails(app->db, "s1", 4, std::string("2099-01-01T00:00:00.000Z")));
  run(save_seat_pin(app->db, "s1", std::string("$argon2id$x"), app->clock_ptr()));
  auto row = seat("s1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->pinHash, "$argon2id$x");
  EXPECT_EQ(row->pinFails, 0);
  EXPECT_EQ(row->pinLockedUntil, std::nullopt);
  EXPECT_EQ(row->username, "ada.k");  // owner columns untouched
  // Saving to a seat id with no row neither throws nor creates one.
  run(save_seat_pin(app->db, "nope", std::string("h"), app->clock_ptr()));
  EXPECT_FALSE(seat("nope"));
}

TEST_F(PinResetTest, RefusesUnknownAndEmptySeatsChangingNothing) {
  // A signed-in learner on s1 shows that a refused reset signs no one out.
  app->put_learner("tok", LearnerSession{.seatId = "s1"});
  EXPECT_EQ(outcome(commands::reset_pin(app, "s9", false)), "Seat not found.");
  EXPECT_EQ(outcome(commands::reset_pin(app, "s2", false)), "This seat is empty.");
  EXPECT_FALSE(seat("s2")->pinHash);
  EXPECT_TRUE(app->find_learner("tok"));
  // A refused reset writes no usage line.
  EXPECT_TRUE(usage_lines().empty());
}

TEST_F(PinResetTest, NewPinWorksSignsTheSeatOutAndIsLogged) {
  app->put_learner("tok", LearnerSession{.seatId = "s1"});
  // The seat is locked with zero failures, so the reset must clear the lock itself, not just reset
  // a counter.
  run(db::set_pin_fails(app->db, "s1", 0, std::string("2099-01-01T00:00:00.000Z")));
  auto first = reset("s1", false);
  // Two draws can give the same PIN, so the first PIN is only required to fail when the two
  // differ.
  auto second = reset("s1", false);
  EXPECT_EQ(second.seat.id, "s1");
  EXPECT_TRUE(second.seat.pinSet);
  EXPECT_EQ(second.seat.pinLockedUntil, std::nullopt);
  ASSERT_EQ(second.pin.expose().size(), 4u);
  EXPECT_TRUE(pin_works("s1", second.pin.expose()));
  if (first.pin.expose() != second.pin.expose()) EXPECT_FALSE(pin_works("s1", first.pin.expose()));
  EXPECT_FALSE(app->find_learner("tok"));
  // Each reset logs one line, seat id in the middle.
  EXPECT_EQ(usage_lines(), (std::vector<std::string>{"pin_reset/s1/-", "pin_reset/s1/-"}));
}

// The website password: not asked, offline, claimed by the student, the cloud
// unreachable, and given.
TEST_F(PinResetTest, WebsitePasswordNotes) {
  app->online = true;
  // Clearing earlier requests means the emptiness check counts only what a reset without the
  // website password sends.
  cloud.clear_requests();
  auto quiet = reset("s1", false);
  EXPECT_EQ(quiet.websitePassword, std::nullopt);
  EXPECT_EQ(quiet.note, std::nullopt);
  EXPECT_TRUE(cloud.requests("desktopSeatWebsitePassword").empty());

  auto given = reset("s1", true);
  ASSERT_TRUE(given.websitePassword);
  EXPECT_TRUE(given.websitePassword->expose().starts_with("web-"));
  EXPECT_EQ(given.note, std::nullopt);
  auto sent = cloud.requests("desktopSeatWebsitePassword");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].variables, (testing::Json{{"s", "s1"}}));

  // With ACCOUNT_CLAIMED, the note names the website host and gives no password, but the PIN still
  // changes.
  cloud.set_fault("desktopSeatWebsitePassword", fake::Fault::error("ACCOUNT_CLAIMED", "Claimed."));
  auto claimed = reset("s1", true);
  EXPECT_EQ(claimed.websitePassword, std::nullopt);
  EXPECT_EQ(claimed.note, account_claimed_note());
  EXPECT_EQ(*claimed.note,
            "The PIN is reset. This student has already chosen their own website password, so only the PIN "
            "changed. They can reset it on " +
                std::string(learner_website_host()) + ".");
  EXPECT_TRUE(pin_works("s1", claimed.pin.expose()));

  // Any other error code puts the cloud's message after the fixed prefix.
  cloud.set_fault("desktopSeatWebsitePassword", fake::Fault::error("NOPE", "Not today."));
  EXPECT_EQ(reset("s1", true).note,
            "The PIN is reset. The website password could not be changed: Not today.");

  // The unreachable text carries transport detail, so only its prefix is checked.
  cloud_unreachable();
  auto unreachable = reset("s1", true);
  ASSERT_TRUE(unreachable.note);
  EXPECT_TRUE(unreachable.note->starts_with(
      "The PIN is reset. The website password could not be changed: Couldn't reach Vellix: "))
      << *unreachable.note;
  EXPECT_TRUE(pin_works("s1", unreachable.pin.expose()));

  // Offline, the reset still sets a working PIN but sends no request at all and notes that the
  // internet is needed.
  app->online = false;
  cloud.clear_requests();
  auto offline = reset("s1", true);
  EXPECT_EQ(offline.note, kNoteNeedsInternet);
  EXPECT_EQ(offline.websitePassword, std::nullopt);
  EXPECT_TRUE(pin_works("s1", offline.pin.expose()));
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace vellix::centre
