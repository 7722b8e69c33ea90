/*
 * Tests the hash-chained usage log. append_usage adds a UsageLog row with seq, time, kind, an
 * optional seat and data, the previous row's hash, and a SHA-256 of those fields joined by '|'.
 * The fixture reads the table straight from the store and recomputes every hash with libsodium, so
 * the check does not rely on the hashing under test. The cases cover the first entry, chaining,
 * restart once the table is emptied, concurrent appends, an insert the store refuses, and the
 * canonical JSON that usage_data writes.
 */
#include "usage/usage_log.hpp"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>

#include "support/manual_clock.hpp"
#include "support/runtime_fixture.hpp"

namespace vellix::usage {
namespace {

// SHA-256 straight from libsodium, apart from the code under test.
std::string sha256_of(const std::string& text) {
  // Lowercase hex of the 32-byte digest, high nibble first: a byte 0xa7 gives 'a' from b >> 4 and
  // '7' from b & 15, so the result has 64 characters.
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// One UsageLog row as stored; seat and data are nullable columns, kept as optionals so NULL stays
// apart from text.
struct Row {
  std::int64_t seq;
  std::string at, kind;
  std::optional<std::string> seat, data;
  std::string prev, hash;
  int acked;
};

class UsageLogTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Runtime rt{4, 4};
  db::Db db = db::Db::open(dir.file("vellix.db"), rt.blocking_executor());
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(SysTime(std::chrono::milliseconds(1'772'357'405'123)));  // 2026-03-01T09:30:05.123Z

  UsageEntry append(std::string kind, std::optional<std::string> seat = std::nullopt,
                    std::optional<std::string> data = std::nullopt) {
    // Blocks until the append finishes; passing the manual clock makes each entry's time
    // predictable.
    return rt.block_on(append_usage(db, std::move(kind), std::move(seat), std::move(data), clock));
  }

  std::vector<Row> rows() {
    auto q = [](SQLite::Database& c) {
      SQLite::Statement s(
          c, "SELECT seq, at, kind, seatId, data, prevHash, hash, acked FROM UsageLog ORDER BY seq");
      std::vector<Row> out;
      // Maps a NULL column to nullopt so a NULL stays distinguishable from any text.
      auto opt = [&](int i) -> std::optional<std::string> {
        if (s.getColumn(i).isNull()) return std::nullopt;
        return s.getColumn(i).getString();
      };
      while (s.executeStep()) {
        out.push_back(Row{s.getColumn(0).getInt64(), s.getColumn(1).getString(), s.getColumn(2).getString(),
                          opt(3), opt(4), s.getColumn(5).getString(), s.getColumn(6).getString(),
                          s.getColumn(7).getInt()});
      }
      return out;
    };
    // Runs the query on the store's read path and waits for the rows.
    return rt.block_on(db.read(q));
  }

  // Checks the whole table as one unbroken chain from seq 1.
  void expect_chain(std::size_t count) {
    auto all = rows();
    ASSERT_EQ(all.size(), count);
    // Seq 1 carries an empty previous hash, so the running prev starts empty.
    std::string prev;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& r = all[i];
      EXPECT_EQ(r.seq, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(r.prev, prev) << "seq " << r.seq;
      // The hash input joins seq, at, kind, seat, data and previous hash with '|', a NULL seat or
      // data as empty text; seq 1 with nothing optional therefore ends in '|||'.
      std::string input = std::to_string(r.seq) + "|" + r.at + "|" + r.kind + "|" + r.seat.value_or("") +
                          "|" + r.data.value_or("") + "|" + r.prev;
      EXPECT_EQ(r.hash, sha256_of(input)) << "seq " << r.seq;
      // Every freshly appended row is unacknowledged.
      EXPECT_EQ(r.acked, 0);
      prev = r.hash;
    }
  }
};

TEST_F(UsageLogTest, FirstEntryHashesEmptyFieldsAsEmptyText) {
  // printf '1|2026-03-01T09:30:05.123Z|centre_activated|||' | sha256sum
  auto e = append(std::string(kCentreActivated));
  EXPECT_EQ(e.seq, 1);
  // The time is UTC with milliseconds, taken from the manual clock.
  EXPECT_EQ(e.at, "2026-03-01T09:30:05.123Z");
  EXPECT_EQ(e.prevHash, "");
  EXPECT_EQ(e.hash, "d15c956dcac5981db05452b04a020953f168d00cf58b58e395d5e44fe52e92c7");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].seat, std::nullopt);  // NULL, not the text "null"
  EXPECT_EQ(stored[0].data, std::nullopt);
  EXPECT_EQ(stored[0].hash, e.hash);
}

TEST_F(UsageLogTest, EntriesChainAndTheChainRestartsAfterTheTableIsCleared) {
  auto first = append(std::string(kSignIn), "seat-1",
                      usage_data({{"machine", "Phone at 192.168.1.20"}, {"force", false}}));
  // Adding 7 ms moves the second entry from .123Z to .130Z; the third keeps that time yet gets its
  // own seq.
  clock->t += std::chrono::milliseconds(7);
  auto second = append(std::string(kSeatAssigned), "seat-2", usage_data({{"username", nullptr}}));
  auto third = append(std::string(kSignOut), "seat-1");
  EXPECT_EQ(second.seq, 2);
  EXPECT_EQ(second.prevHash, first.hash);
  EXPECT_EQ(third.prevHash, second.hash);
  // Data keys come out sorted, not in the order given.
  EXPECT_EQ(first.data, R"({"force":false,"machine":"Phone at 192.168.1.20"})");
  EXPECT_EQ(second.data, R"({"username":null})");
  EXPECT_EQ(second.at, "2026-03-01T09:30:05.130Z");
  expect_chain(3);

  // Once the table is emptied, the next seq and previous hash follow what the table now holds: seq
  // 1 and an empty previous hash.
  rt.block_on(db.write([](SQLite::Database& c) { c.exec("DELETE FROM UsageLog"); }));
  auto again = append(std::string(kCentreActivated));
  EXPECT_EQ(again.seq, 1);
  EXPECT_EQ(again.prevHash, "");
}

TEST_F(UsageLogTest, ConcurrentAppendsFormOneUnbrokenChain) {
  constexpr int kTasks = 24;
  std::atomic<int> done{0}, failed{0};
  for (int i = 0; i < kTasks; ++i) {
    // All tasks append at once without a manual clock; any exception counts as a failure.
    rt.spawn([this, i, &done, &failed]() -> awaitable<void> {
      try {
        auto data = usage_data({{"session", "s" + std::to_string(i)}});
        co_await append_usage(db, std::string(kSessionStart), "seat-" + std::to_string(i % 3), data);
      } catch (...) {
        ++failed;
      }
      ++done;
    });
  }
  // After every task finishes, the chain must run 1 to 24 with each previous hash matching, so no
  // two appends built on the same last row.
  ASSERT_TRUE(testing::eventually([&] { return done == kTasks; }));
  EXPECT_EQ(failed, 0);
  expect_chain(kTasks);
}

TEST_F(UsageLogTest, AFailedInsertIsReportedAndWritesNothing) {
  append(std::string(kPinReset), "seat-1");
  rt.block_on(db.write([](SQLite::Database& c) {
    // The trigger makes every further insert abort with the message refused.
    c.exec("CREATE TRIGGER refuse BEFORE INSERT ON UsageLog BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  try {
    append(std::string(kPinLocked), "seat-1");
    FAIL() << "expected the store's error";
  } catch (const std::exception& e) {
    // The store's message reaches the caller inside the exception.
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
  }
  // Only the first row remains, and its chain still checks.
  expect_chain(1);
}

TEST(UsageDataTest, MembersAreWrittenCompactInNameOrder) {
  nlohmann::json start = {
      {"year", nullptr}, {"subjects", {"Physics", "English"}}, {"session", "id-1"}, {"exam", "jamb"}};
  // Keys are sorted and the output is compact; array elements keep their given order.
  EXPECT_EQ(usage_data(start),
            R"({"exam":"jamb","session":"id-1","subjects":["Physics","English"],"year":null})");
  EXPECT_EQ(usage_data({{"total", 31}, {"session", "id-1"}, {"outOf", 40}}),
            R"({"outOf":40,"session":"id-1","total":31})");
  // A machine label is outside text; broken UTF-8 in it must not fail the append.
  EXPECT_EQ(usage_data({{"machine", "Phone at \xff"}}), "{\"machine\":\"Phone at \uFFFD\"}");
}

}  // namespace
}  // namespace vellix::usage
