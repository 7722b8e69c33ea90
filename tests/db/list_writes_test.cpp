// The list writes of one cloud reply (catalogue, seats, remote exams) are one
// transaction each: a failing entry leaves none of the list written, earlier
// updates included, and the writer takes later writes as usual.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "db/packs.hpp"
#include "db/seats.hpp"
#include "store_fixture.hpp"

namespace vellix::db {
namespace {

using testing::StoreFixture;

// Writes entries with the given ids; the first id exists after set-up, the
// second does not.
using ListWrite = std::function<awaitable<void>(Db, std::vector<std::string> ids, std::string version)>;

struct Case {
  const char* table;
  ListWrite write;
};

std::vector<Case> cases() {
  return {
      {"Pack",
       [](Db db, std::vector<std::string> ids, std::string v) {
         std::vector<CatalogueEntry> list;
         for (auto& id : ids) list.push_back({id, "jamb", id, v, 10, "2020", 100});
         return save_catalogue(db, std::move(list));
       }},
      {"Seat",
       [](Db db, std::vector<std::string> ids, std::string v) -> awaitable<void> {
         std::vector<Seat> list;
         std::int64_t n = 0;
         for (auto& id : ids) list.push_back(Seat{.id = id, .number = ++n, .fullName = v});
         co_await upsert_seats(db, std::move(list));
       }},
      {"RemoteExam",
       [](Db db, std::vector<std::string> ids, std::string v) {
         std::vector<RemoteExamEntry> list;
         for (auto& id : ids) list.push_back({id, "2026-02-01T10:00:00.000Z", v});
         return upsert_remote_exams(db, std::move(list));
       }},
  };
}

class ListWrites : public StoreFixture {};

TEST_F(ListWrites, OneFailingEntryRollsTheWholeListBack) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.table);
    run(c.write(db, {"old"}, "v1"));
    exec(
        fmt::format("CREATE TRIGGER refuse_{0} BEFORE INSERT ON {0} WHEN NEW.id = 'bad' BEGIN "
                    "SELECT RAISE(ABORT, 'refused'); END",
                    c.table));
    const std::string all = fmt::format("SELECT * FROM {} ORDER BY id", c.table);
    const auto before = rows(all);

    try {
      run(c.write(db, {"old", "fresh", "bad"}, "v2"));
      ADD_FAILURE() << "the failing entry was not reported";
    } catch (const SQLite::Exception& e) {
      EXPECT_STREQ(e.what(), "refused");
    }
    EXPECT_EQ(rows(all), before);

    // No transaction was left open: the next list commits.
    run(c.write(db, {"old", "fresh"}, "v3"));
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM {}", c.table)), "2");
  }
}

}  // namespace
}  // namespace vellix::db
