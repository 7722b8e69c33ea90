// Learner sign-in, the PIN lock-out and sign-out over real HTTP on
// 127.0.0.1, with seats in a migrated store and the wall clock set by the
// test.

#include "server/sign_in.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "runtime/hashing_pool.hpp"
#include "server/learner_fixture.hpp"
#include "server/learner_replies.hpp"
#include "state/pin_hashing.hpp"

namespace vellix::server::testing {
namespace {

// The body sent while a lock is already in force. It differs from the "5 minutes" body given by
// the attempt that sets the lock. "{}" marks where the stored lockedUntil text goes. Bodies are
// compared byte for byte, so the key order here must match the reply.
constexpr std::string_view kLockedAFewMinutes =
    R"({"code":"LOCKED","error":"Too many wrong PINs. Try again in a few minutes.","lockedUntil":"{}",)"
    R"("message":"Too many wrong PINs. Try again in a few minutes."})";

// Puts the stored lock text in place of the first "{}" exactly as given. A stored offset form such
// as "+01:00" is echoed unchanged rather than normalised to Z.
std::string locked_a_few_minutes(std::string_view until) {
  std::string out(kLockedAFewMinutes);
  out.replace(out.find("{}"), 2, until);
  return out;
}

// The cases show the rules device_kind follows. The first matching rule wins, so Android beats
// Windows. Matching is case-sensitive. A tab is ordinary text. Any other control byte, or a byte
// above 0x7E, makes the header count as absent, which gives "Computer".
TEST(SignInParts, DeviceKindFromTheUserAgent) {
  struct Case {
    std::optional<std::string_view> ua;
    std::string_view kind;
  };
  const Case cases[] = {
      {"Mozilla/5.0 (Linux; Android 14; Pixel 7) Chrome/120", "Android phone"},
      {"Mozilla/5.0 (Windows NT 10.0; Android emulator)", "Android phone"},  // first rule wins
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone/iPad"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "iPhone/iPad"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows computer"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "Mac"},
      {"Mozilla/5.0 (X11; Linux x86_64)", "Computer"},
      {"android windows mac os", "Computer"},  // case-sensitive
      {"\tAndroid", "Android phone"},          // a tab is plain text
      {"Android \xc3\xa9", "Computer"},        // a byte above 0x7E: as if empty
      {"Android\x01", "Computer"},
      {"", "Computer"},
      {std::nullopt, "Computer"},
  };
  // The user agent is streamed so that a failing case names itself; an absent header prints as
  // "(none)".
  for (const Case& c : cases) EXPECT_EQ(device_kind(c.ua), c.kind) << c.ua.value_or("(none)");

  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  // machine_label joins the kind and the peer address with " at ". The port is dropped, and an
  // IPv6 address is printed bare, without brackets.
  EXPECT_EQ(machine_label("Mac", tcp::endpoint(make_address("192.168.1.23"), 50123)), "Mac at 192.168.1.23");
  EXPECT_EQ(machine_label("Computer", tcp::endpoint(make_address("::1"), 8080)), "Computer at ::1");
}

// pin_lock_in_force returns the stored text only when it parses as RFC 3339 and is strictly later
// than now. A time equal to now is not locked; one nanosecond before it is. Offsets are compared
// as instants, so 10:35+01:00 is five minutes after kNow. Lower-case t and z are accepted. A space
// separator and an impossible day are rejected.
TEST(SignInParts, PinLockInForceOnlyForAValidTimeLaterThanNow) {
  struct Case {
    std::optional<std::string> until;
    SysTime now;
    bool locked;
  };
  const Case cases[] = {
      {std::nullopt, kNow, false},
      {"2026-03-01T09:35:05.000Z", kNow, true},
      {"2026-03-01T09:35:05.000Z", kNow + 300s, false},  // not later than now
      {"2026-03-01T09:35:05.000Z", kNow + 300s - 1ns, true},
      {"2026-03-01T09:30:05.000000001Z", kNow, true},  // to the nanosecond
      {"2026-03-01T09:30:05.000000001Z", kNow + 1ns, false},
      {"2026-03-01T10:35:05+01:00", kNow, true},  // any offset
      {"2026-03-01T10:25:05+01:00", kNow, false},
      {"2026-03-01t09:35:05z", kNow, true},
      {"2026-03-01 09:35:05Z", kNow, false},  // not RFC 3339
      {"soon", kNow, false},
      {"", kNow, false},
      {"2026-02-30T09:35:05Z", kNow, false},
  };
  for (const Case& c : cases) {
    db::Seat seat;
    seat.pinLockedUntil = c.until;
    std::optional<std::string> got = pin_lock_in_force(seat, c.now);
    // A lock in force yields the stored string itself, not a reformatted one.
    EXPECT_EQ(got, c.locked ? c.until : std::nullopt) << c.until.value_or("(null)");
  }
  // add_seconds adds whole seconds; 300 is the lock length the tests below observe.
  EXPECT_EQ(add_seconds(kNow, 300), kNow + 300s);
}

// Every test here starts with seat s1 (number 3, owned by ada), whose PIN hash comes from
// cheap_hash of "1234". Tests that need real_hash_1234 install it themselves.
class SignInTest : public LearnerTest {
 protected:
  void SetUp() override {
    LearnerTest::SetUp();
    add_seat("s1", 3, "ada", "Ada Obi", cheap_hash("1234"));
  }
};

TEST_F(SignInTest, TheReplyCarriesTokenSeatAndCentreAndTheTableEntryIsMade) {
  set_setting("centre", std::string(kCentre));
  set_pin_hash("s1", real_hash_1234());
  // The class name and a pending spelling request are set so the reply has to echo them under
  // owner.className and spellingRequest.
  exec(R"(UPDATE Seat SET className = 'SS2', spellingJson = '{"newName":"Adaeze Obi","status":"pending"}')");
  // A finished exam: the reply still shows no practice figures.
  exec(
      R"(INSERT INTO Session (id, surface, seatId, configJson, questionIdsJson, startedAt, durationSec, status)
          VALUES ('a', 'learn', 's1', '{}', '[]', '2026-02-01T10:00:00.000Z', 60, 'submitted'))");

  // The third argument is the force flag. An absent flag is logged below as "force":false.
  Reply r = sign_in("ada", "1234", std::nullopt, "Mozilla/5.0 (Linux; Android 14)");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  std::string token = token_of(r);
  // The token has the shape of a version-4 UUID: a '4' version digit, and a variant digit from 8
  // to b.
  EXPECT_TRUE(std::regex_match(
      token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << token;
  // The whole body is checked. pinSet is true, pinLockedUntil is null, and centreName is the
  // stored "centre" setting.
  EXPECT_EQ(
      r.body,
      R"({"token":")" + token +
          R"(","seat":{"id":"s1","number":3,"owner":{"fullName":"Ada Obi","username":"ada","className":"SS2",)"
          R"("assignedAt":"2026-01-05T08:00:00.000Z","assignedBy":"owner","studentId":"st-s1"},)"
          R"("lastPracticeAt":null,"practices":0,"spellingRequest":{"newName":"Adaeze Obi","status":"pending"},)"
          R"("pinSet":true,"pinLockedUntil":null,"ownerEra":0},"centreName":"Bright Future CBT"})");

  auto entry = entry_of("s1");
  ASSERT_TRUE(entry);
  // The table entry holds the machine label, built from the device kind and the loopback peer.
  // Both times are kNow because the manual clock never moved.
  EXPECT_EQ(*entry, (LearnerSession{"s1", "ada", "Ada Obi", "Android phone at 127.0.0.1", kNow, kNow}));
  EXPECT_EQ(usage(), (std::vector<UsageRow>{
                         {"sign_in", "s1", R"({"force":false,"machine":"Android phone at 127.0.0.1"})"}}));
  // The new token is accepted by whoami straight away.
  EXPECT_EQ(whoami_token(token).status, 200u);

  // Without a stored centre the name is empty text.
  exec("DELETE FROM Setting WHERE key = 'centre'");
  // A second sign-in from the same user agent succeeds, since it is the same machine. With force
  // sent as true, the log records true.
  r = sign_in("ada", "1234", true, "Mozilla/5.0 (Linux; Android 14)");
  EXPECT_NE(r.body.find(R"(},"centreName":""})"), std::string::npos) << r.body;
  EXPECT_EQ(usage().back().data, R"({"force":true,"machine":"Android phone at 127.0.0.1"})");
}

// Both ASCII and Unicode spaces (NBSP, ideographic) are trimmed from the username, and it is
// lower-cased. The PIN is not trimmed: "1234 " is a wrong PIN and costs one of the five tries.
TEST_F(SignInTest, UsernameIsTrimmedAndLowerCasedThePinTakenAsSent) {
  EXPECT_EQ(sign_in(" ADA ", "1234").status, 200u);
  EXPECT_EQ(sign_in("\xc2\xa0"
                    "Ada\xe3\x80\x80",
                    "1234")
                .status,
            200u);  // NBSP, ideographic space
  Reply r = sign_in("ada", "1234 ");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(
      r.body,
      R"({"code":"WRONG_PIN","error":"Wrong PIN. 4 tries left.","message":"Wrong PIN. 4 tries left.","triesLeft":4})");
  EXPECT_EQ(sign_in("ada", " 1234").status, 401u);
}

// Each refusal has its own code and status: 403 for an unknown username, 401 for a seat with no
// hash, and 503 when setupDone is "0". The 503 is returned even for ada's right PIN, and its body
// alone lacks a "message" key.
TEST_F(SignInTest, NoSeatNoPinAndNoCentre) {
  Reply r = sign_in("eve", "1234");
  EXPECT_EQ(r.status, 403u);
  EXPECT_EQ(
      r.body,
      R"({"code":"NO_SEAT","error":"This username has no seat at this centre. Check the spelling, or ask your centre.",)"
      R"("message":"This username has no seat at this centre. Check the spelling, or ask your centre."})");

  add_seat("s2", 4, "bola", "Bola Ade", std::nullopt);
  r = sign_in("bola", "1234");
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(
      r.body,
      R"({"code":"NO_PIN","error":"This seat has no PIN on this computer yet. Ask your centre to reset your PIN and print a new slip.",)"
      R"("message":"This seat has no PIN on this computer yet. Ask your centre to reset your PIN and print a new slip."})");

  set_setting("setupDone", "0");
  r = sign_in("ada", "1234");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.body, R"({"code":"NOT_A_CENTRE","error":"This computer is not running a CBT centre."})");
  // None of the three refusals signed anyone in or wrote a usage row.
  EXPECT_EQ(app->learner_count(), 0u);
  EXPECT_TRUE(usage().empty());
}

// plural is indexed by i - 1, so the fourth wrong PIN reads "1 try left". pinFails rises from 1 to
// 4.
TEST_F(SignInTest, FiveWrongPinsLockTheSeatForFiveMinutes) {
  const char* plural[] = {"tries", "tries", "tries", "try"};
  for (int i = 1; i <= 4; ++i) {
    Reply r = sign_in("ada", "0000");
    std::string msg = "Wrong PIN. " + std::to_string(5 - i) + " " + plural[i - 1] + " left.";
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, R"({"code":"WRONG_PIN","error":")" + msg + R"(","message":")" + msg +
                          R"(","triesLeft":)" + std::to_string(5 - i) + "}");
    EXPECT_EQ(seat("s1").pinFails, i);
  }
  // Moving the clock 2 s shows the lock is timed from the fifth attempt: kNow + 2s + 300s gives an
  // end at kNow + 302s.
  clock->t = kNow + 2s;
  Reply r = sign_in("ada", "0000");
  // The locking attempt itself answers 423 with "5 minutes". It resets pinFails to 0 and logs one
  // pin_locked row with no data.
  EXPECT_EQ(r.status, 423u);
  EXPECT_EQ(
      r.body,
      R"({"code":"LOCKED","error":"Too many wrong PINs. Try again in 5 minutes.",)"
      R"("lockedUntil":"2026-03-01T09:35:07.000Z","message":"Too many wrong PINs. Try again in 5 minutes."})");
  db::Seat row = seat("s1");
  EXPECT_EQ(row.pinFails, 0);
  EXPECT_EQ(row.pinLockedUntil, "2026-03-01T09:35:07.000Z");
  EXPECT_EQ(usage(), (std::vector<UsageRow>{{"pin_locked", "s1", std::nullopt}}));

  // During the lock every PIN, the right one too, gets the stored time, and
  // nothing changes.
  for (auto at : {kNow + 3s, kNow + 301s}) {
    // kNow + 3s and kNow + 301s both fall before the end at kNow + 302s. Either PIN gets the "a
    // few minutes" body, and the whole seat row is unchanged.
    clock->t = at;
    for (const char* pin : {"1234", "0000"}) {
      r = sign_in("ada", pin);
      EXPECT_EQ(r.status, 423u);
      EXPECT_EQ(r.body, locked_a_few_minutes("2026-03-01T09:35:07.000Z"));
    }
  }
  EXPECT_EQ(seat("s1"), row);
  EXPECT_EQ(app->learner_count(), 0u);

  // Once the clock reaches the lock's end the seat is open with five tries.
  clock->t = kNow + 302s;
  // At exactly kNow + 302s the lock is no longer strictly later than now. The wrong PIN therefore
  // counts as the first of five tries, and the stored lock is cleared.
  r = sign_in("ada", "0000");
  EXPECT_EQ(r.status, 401u);
  EXPECT_NE(r.body.find(R"("triesLeft":4)"), std::string::npos);
  EXPECT_EQ(seat("s1").pinLockedUntil, std::nullopt);
  // A stored lock already in the past, together with 3 fails, does not block the right PIN. A
  // successful sign-in clears both.
  exec("UPDATE Seat SET pinFails = 3, pinLockedUntil = '2026-03-01T09:35:07.000Z'");
  EXPECT_EQ(sign_in("ada", "1234").status, 200u);
  row = seat("s1");
  EXPECT_EQ(row.pinFails, 0);
  EXPECT_EQ(row.pinLockedUntil, std::nullopt);
}

// 10:35+01:00 is five minutes past kNow, so the seat is locked and the text is echoed as stored.
// Unreadable text counts as no lock, and a successful sign-in clears it.
TEST_F(SignInTest, StoredLockTimesAreReadAsAnyRfc3339TextAndIgnoredWhenUnreadable) {
  exec("UPDATE Seat SET pinLockedUntil = '2026-03-01T10:35:05+01:00'");
  Reply r = sign_in("ada", "1234");
  EXPECT_EQ(r.status, 423u);
  EXPECT_EQ(r.body, locked_a_few_minutes("2026-03-01T10:35:05+01:00"));

  exec("UPDATE Seat SET pinLockedUntil = 'in five minutes'");
  EXPECT_EQ(sign_in("ada", "1234").status, 200u);
  EXPECT_EQ(seat("s1").pinLockedUntil, std::nullopt);
}

// A count at the 64-bit maximum makes this wrong PIN lock the seat at once. A count of -50 behaves
// like 0, so one wrong PIN leaves 4 tries.
TEST_F(SignInTest, AStoredCountOutOfRangeCountsAsTheNearest) {
  exec("UPDATE Seat SET pinFails = 9223372036854775807");
  EXPECT_EQ(sign_in("ada", "0000").status, 423u);
  exec("UPDATE Seat SET pinFails = -50, pinLockedUntil = NULL");
  Reply r = sign_in("ada", "0000");
  EXPECT_EQ(r.status, 401u);
  EXPECT_NE(r.body.find(R"("triesLeft":4)"), std::string::npos) << r.body;
}

// The two user agents give different machine labels. Without force, the second machine gets 409,
// and the seat row is untouched even though its PIN was right: pinFails stays 2.
TEST_F(SignInTest, ASecondMachineIsRefusedUnlessItInsists) {
  constexpr std::string_view kPhone = "Mozilla/5.0 (Linux; Android 14)";
  constexpr std::string_view kLaptop = "Mozilla/5.0 (Windows NT 10.0)";
  std::string first = token_of(sign_in("ada", "1234", std::nullopt, kPhone));
  exec("UPDATE Seat SET pinFails = 2");

  clock->t = kNow + 60s;
  Reply r = sign_in("ada", "1234", false, kLaptop);
  EXPECT_EQ(r.status, 409u);
  // activeSince is the first sign-in time, written with "+00:00", whereas lock times are written
  // with ".000Z".
  EXPECT_EQ(r.body,
            R"({"activeMachine":"Android phone at 127.0.0.1","activeSince":"2026-03-01T09:30:05+00:00",)"
            R"("code":"ACTIVE_ELSEWHERE","error":"Ada Obi is already practising on another computer.",)"
            R"("message":"Ada Obi is already practising on another computer."})");
  EXPECT_EQ(seat("s1").pinFails, 2);  // nothing written
  EXPECT_EQ(whoami_token(first).status, 200u);

  // Insisting signs the first machine out.
  std::string second = token_of(sign_in("ada", "1234", true, kLaptop));
  // The replaced token now reads kSignInEnded, while the seat still has exactly one entry.
  EXPECT_EQ(whoami_token(first).body, kSignInEnded);
  EXPECT_EQ(whoami_token(second).status, 200u);
  EXPECT_EQ(app->learner_count(), 1u);
  EXPECT_EQ(seat("s1").pinFails, 0);

  // The same machine again replaces its token without a 409.
  clock->t = kNow + 90s;
  std::string third = token_of(sign_in("ada", "1234", std::nullopt, kLaptop));
  EXPECT_EQ(whoami_token(second).body, kSignInEnded);
  EXPECT_EQ(whoami_token(third).status, 200u);
  // Replacing a token from the same machine moves since to the new sign-in time.
  EXPECT_EQ(entry_of("s1")->since, kNow + 90s);
  EXPECT_EQ(app->learner_count(), 1u);
}

// Sign-out answers 200 {"ok":true} whatever it finds. None of these headers matches a session: the
// lower-case "bearer" scheme does not either, even with the real token. So the entry stays and
// nothing is logged.
TEST_F(SignInTest, SignOutForgetsTheTokenAndLogsOnlyAFoundOne) {
  std::string token = token_of(sign_in("ada", "1234"));
  const std::string kOk = R"({"ok":true})";
  for (const auto& header : std::vector<std::optional<std::string>>{std::nullopt, "Bearer made-up",
                                                                    "bearer " + token, "Basic x"}) {
    SCOPED_TRACE(header.value_or("(none)"));
    std::string extra = header ? "Authorization: " + *header + "\r\n" : "";
    auto r = fetch(request("POST", "/api/sign-out", "", extra));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, kOk);
  }
  EXPECT_EQ(usage().size(), 1u);  // the sign-in alone
  EXPECT_EQ(app->learner_count(), 1u);

  // The first real sign-out removes the entry and logs sign_out. The second finds nothing and logs
  // nothing, so the log stays at 2 rows.
  for (int i = 0; i < 2; ++i) {
    auto r = fetch(request("POST", "/api/sign-out", "", "Authorization: Bearer " + token + "\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, kOk);
  }
  EXPECT_EQ(app->learner_count(), 0u);
  EXPECT_EQ(usage().back(), (UsageRow{"sign_out", "s1", std::nullopt}));
  EXPECT_EQ(usage().size(), 2u);
  EXPECT_EQ(whoami_token(token).body, kSignInEnded);

  // No centre check: it answers the same on a computer that is no centre.
  exec("DELETE FROM Setting");
  auto r = fetch(request("POST", "/api/sign-out", "", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, kOk);
}

// With UsageLog dropped, failed log writes leave every reply as before: four 401s, then the lock,
// then sign-in and sign-out. With Seat dropped, the store error becomes 500 with code "ERROR".
TEST_F(SignInTest, UsageLogFailuresChangeNoReplyButStoreFailuresAnswer500) {
  exec("DROP TABLE UsageLog");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(sign_in("ada", "0000").status, 401u);
  EXPECT_EQ(sign_in("ada", "0000").status, 423u);
  exec("UPDATE Seat SET pinLockedUntil = NULL");
  std::string token = token_of(sign_in("ada", "1234"));
  auto r = fetch(request("POST", "/api/sign-out", "", "Authorization: Bearer " + token + "\r\n"));
  EXPECT_EQ(r->status, 200u);

  exec("DROP TABLE Seat");
  Reply failed = sign_in("ada", "1234");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(nlohmann::json::parse(failed.body)["code"], "ERROR");
}

// Overlapping attempts on one seat are taken one after another, so each
// wrong PIN counts: 20 at once give four WRONG_PIN, then the lock.
TEST_F(SignInTest, ParallelWrongPinsCannotOutrunTheLockOut) {
  set_pin_hash("s1", real_hash_1234());
  std::atomic<int> wrong{0}, locked{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      auto r = fetch(
          request("POST", "/api/sign-in", sign_in_body("ada", "9999"), "Content-Type: application/json\r\n"));
      // A missing reply counts as status 0, so a dropped connection lands in other.
      unsigned status = r ? r->status : 0;
      (status == 401 ? wrong : status == 423 ? locked : other)++;
    });
  }
  for (auto& t : threads) t.join();
  // 4 + 16 = 20. The fifth wrong PIN sets the lock and itself answers 423, and the 15 after it
  // find the lock: 16 locked in all.
  EXPECT_EQ(wrong.load(), 4);
  EXPECT_EQ(locked.load(), 16);
  EXPECT_EQ(other.load(), 0);
  db::Seat row = seat("s1");
  EXPECT_EQ(row.pinFails, 0);
  // The clock never moved, so the lock ends at kNow + 300s.
  EXPECT_EQ(row.pinLockedUntil, "2026-03-01T09:35:05.000Z");
  EXPECT_EQ(usage(), (std::vector<UsageRow>{{"pin_locked", "s1", std::nullopt}}));
  // No entries remain in app->pin_locks once every attempt has finished.
  EXPECT_EQ(app->pin_locks.size(), 0u);
}

// Different user agents make different machine labels and no force is sent. Whichever attempt
// finds the other signed in gets 409.
TEST_F(SignInTest, TwoRightPinsAtOnceFromTwoMachinesSignInOnlyOne) {
  set_pin_hash("s1", real_hash_1234());
  std::atomic<int> ok{0}, busy{0};
  std::vector<std::thread> threads;
  for (std::string_view ua : {"Mozilla/5.0 (Linux; Android 14)", "Mozilla/5.0 (Windows NT 10.0)"}) {
    threads.emplace_back([&, ua] {
      auto r = fetch(request("POST", "/api/sign-in", sign_in_body("ada", "1234"),
                             "Content-Type: application/json\r\nUser-Agent: " + std::string(ua) + "\r\n"));
      unsigned status = r ? r->status : 0;
      if (status == 200) ++ok;
      if (status == 409) ++busy;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 1);
  EXPECT_EQ(app->learner_count(), 1u);
}

// Verifications beyond the hashing permits wait in line; the reply is the
// same once a permit is free.
TEST_F(SignInTest, VerificationsQueueBehindTheHashingPermits) {
  // Permits are drained with try_acquire until one comes back not owning. The count must equal the
  // pool's capacity.
  HashingPool& pool = hashing_pool(rt.executor().context());
  std::vector<AsyncSemaphore::Permit> all;
  while (true) {
    AsyncSemaphore::Permit p = pool.permits().try_acquire();
    if (!p.owns()) break;
    all.push_back(std::move(p));
  }
  EXPECT_EQ(all.size(), pool.capacity());

  std::atomic<unsigned> status{0};
  // sign_in blocks until the reply arrives, so it runs on its own thread.
  std::thread t([&] { status = sign_in("ada", "1234").status; });
  // waiting() == 1 shows the verification queued on the semaphore. After a further 100 ms, status
  // is still 0, so no reply went out while it waited.
  EXPECT_TRUE(vellix::testing::eventually([&] { return pool.permits().waiting() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status.load(), 0u);
  // Destroying the permits releases them, which lets the queued verification run.
  all.clear();
  t.join();
  EXPECT_EQ(status.load(), 200u);
  // Once the sign-in is done, every permit is back.
  EXPECT_EQ(pool.permits().available(), pool.capacity());
}

// The hash is 97 characters long. Verification takes the PIN exactly as given: a trailing space
// fails.
TEST_F(SignInTest, HashesAndChecksOnTheHashingPool) {
  std::string hash = rt.block_on(hash_pin_async(Secret("4821")));
  EXPECT_EQ(hash.size(), 97u);
  EXPECT_TRUE(rt.block_on(verify_pin_async(Secret("4821"), hash)));
  EXPECT_FALSE(rt.block_on(verify_pin_async(Secret("4821 "), hash)));
}

}  // namespace
}  // namespace vellix::server::testing
