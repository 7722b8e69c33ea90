#pragma once
// The centre commands in-process: an App over a real store, signed in (or
// not) to an in-process fake cloud (the check-in fixture's), a shell stand-in
// holding a started core on fake network parts, and helpers for the fake's
// centre, the seats, PIN hashes, the usage log and the activity list.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account/status.hpp"
#include "commands/network_commands.hpp"
#include "crypto/pin_hash.hpp"
#include "db/packs.hpp"
#include "db/seats.hpp"
#include "db/settings.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "lan/lan_fakes.hpp"
#include "sync/check_in.hpp"
#include "support/task_outcome.hpp"
#include "sync/check_in_fixture.hpp"

namespace vellix::testing {

using Json = nlohmann::json;

// A seat of the fake's centre, empty or given to `username`.
inline Json fake_seat(const std::string& id, std::int64_t number, std::optional<std::string> username = {},
                      std::optional<std::string> full_name = {}) {
  Json seat = fake::blank_seat(id, number);
  if (username) {
    seat["username"] = *username;
    seat["studentId"] = "stu-" + *username;
    seat["fullName"] = full_name.value_or(*username);
    seat["assignedAt"] = "2026-01-05T08:00:00.000Z";
    seat["assignedBy"] = "ada";
  }
  return seat;
}

// The fake's centre of "ada" with these seats and no device.
inline Json fake_centre(Json seats, std::string name = "Hall", std::string state = "Lagos",
                        std::string phone = "0800") {
  return Json{{"id", "c1"},
              {"name", std::move(name)},
              {"state", std::move(state)},
              {"phone", std::move(phone)},
              {"ownerUsername", "ada"},
              {"createdAt", "2026-01-01T00:00:00.000Z"},
              {"device", nullptr},
              {"seats", std::move(seats)}};
}

// The desktop shell as the commands see it: a lock and a stored core.
class TestShell final : public commands::ShellAccess {
 public:
  awaitable<commands::LockedCore> lock_core() override {
    AsyncMutex::Guard guard = co_await mu_.lock();
    co_return commands::LockedCore{std::move(guard), core};
  }
  std::optional<StartedCore> core;

 private:
  AsyncMutex mu_;
};

class CentreFixture : public CheckInFixture {
 protected:
  CentreFixture() {
    run(db::set_setting(app->db, db::setting::kMode, "centre"));
    shell->core = lan::testing::make_started_core(app, network.env());
  }

  // Signed in as "ada", the fake's centre holding `seats`, and one check-in
  // done so that the centre (bound to this computer) and its seats are
  // stored here.
  void seated_centre(Json seats) {
    cloud.set_centre("ada", fake_centre(std::move(seats)));
    sign_in();
    run(sync::run_check_in(app));
  }

  account::BlockingExecutor blocking() { return rt.blocking_executor(); }

  // The text the page would receive for the task's error; "ok" on success.
  template <class T>
  std::string outcome(awaitable<T> task) {
    return outcome_of(rt, std::move(task));
  }

  std::optional<db::Seat> seat(const std::string& id) { return run(db::seat_by_id(app->db, id)); }

  // Whether the stored hash of the seat is that of `pin`.
  bool pin_works(const std::string& seat_id, const std::string& pin) {
    auto row = seat(seat_id);
    return row && row->pinHash && crypto::verify_pin(pin, *row->pinHash);
  }

  // Every usage row, acknowledged or not, as "kind/seatId/data" ("-" for
  // none), in order.
  std::vector<std::string> usage_lines() {
    return run(app->db.read([](db::Connection& c) {
      std::vector<std::string> out;
      auto st = c.prepare("SELECT kind, seatId, data FROM UsageLog ORDER BY seq");
      while (st->executeStep()) {
        auto text = [&](int i) {
          return st->getColumn(i).isNull() ? std::string("-") : st->getColumn(i).getString();
        };
        out.push_back(text(0) + "/" + text(1) + "/" + text(2));
      }
      return out;
    }));
  }

  // Activity texts, oldest first.
  std::vector<std::string> activity_texts() {
    std::vector<std::string> out;
    for (const auto& line : run(db::recent_activity(app->db, 100000))) out.insert(out.begin(), line.text);
    return out;
  }

  std::int64_t rows(const std::string& table) {
    return run(app->db.read(
        [table](db::Connection& c) { return c.execAndGet("SELECT COUNT(*) FROM " + table).getInt64(); }));
  }

  // An endpoint where nothing listens: the cloud cannot be reached.
  void cloud_unreachable() {
    run(db::set_setting(app->db, db::setting::kApiEndpoint, "http://127.0.0.1:9/graphql"));
  }

  lan::testing::FakeEnv network;
  std::shared_ptr<TestShell> shell = std::make_shared<TestShell>();
};

}  // namespace vellix::testing
