#pragma once
// An App over a real store (with the helpers that store packs and sessions)
// and an in-process fake cloud it points at, for the account, mode,
// sign-out, status and lock commands. The commands are called as the
// dispatcher calls them, with the App and the runtime's blocking pool.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "account/status.hpp"
#include "db/settings.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "records/json_form.hpp"
#include "state/app.hpp"
#include "support/session_store.hpp"
#include "support/signed_in_data_dir.hpp"
#include "support/task_outcome.hpp"
#include "sync/cloud_session.hpp"

namespace vellix::testing {

// The account "ada"'s centre "centre-1" (no seats) as the fake gives it,
// bound to `device` (null: to no computer).
inline fake::Json centre_with_device(fake::Json device) {
  return fake::Json{{"id", "centre-1"},
                    {"name", "Hall"},
                    {"state", "Lagos"},
                    {"phone", "0800"},
                    {"ownerUsername", "ada"},
                    {"createdAt", "2026-01-01T00:00:00Z"},
                    {"device", std::move(device)},
                    {"seats", fake::Json::array()}};
}

// A centre's device record naming the computer `id`.
inline fake::Json centre_device(std::string id) {
  return fake::Json{{"deviceId", std::move(id)},
                    {"machineLabel", "desk"},
                    {"platform", "linux"},
                    {"lastCheckInAt", nullptr}};
}

class AccountFixture : public SessionStoreFixture {
 protected:
  AccountFixture() {
    cloud.add_account(signed_in_account());
    point_at_cloud(app);
  }

  void point_at_cloud(const std::shared_ptr<App>& a) {
    run(db::set_setting(a->db, db::setting::kApiEndpoint, cloud.endpoint()));
  }

  // Signed in as "ada" the way a sign-in leaves it, in `mode`.
  void sign_in(const std::string& mode = "personal") {
    records::StudentDto student{.id = "stu-ada", .userName = "ada", .firstName = "Ada", .lastName = "Obi"};
    run(sync::save_session(app, app->reset_count(), Secret(cloud.issue_token("ada")), student));
    set(db::setting::kMode, mode);
  }

  void set(const char* key, std::string value) { run(db::set_setting(app->db, key, std::move(value))); }
  std::optional<std::string> setting(const char* key) { return run(db::get_setting(app->db, key)); }

  account::BlockingExecutor blocking() { return rt.blocking_executor(); }

  account::AppStatus status() { return run(account::build_status(app, blocking())); }
  json_form::Value status_json() { return json_form::parse(account::serialize_app_status(status())); }

  // "ok", or the text the page would receive for the task's error.
  template <class T>
  std::string outcome(awaitable<T> task) {
    return outcome_of(rt, std::move(task));
  }

  // The number of rows of `table`.
  std::int64_t rows(const std::string& table) {
    return run(app->db.read(
        [table](db::Connection& c) { return c.execAndGet("SELECT COUNT(*) FROM " + table).getInt64(); }));
  }

  fake::FakeCloud cloud;
};

}  // namespace vellix::testing
