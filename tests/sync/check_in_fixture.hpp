#pragma once
// An App over a real store, signed in (or not) to an in-process fake cloud,
// with a wall clock and a monotonic clock the test moves, and helpers that
// store finished sessions and usage entries for check-ins to carry.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/packs.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "records/result.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"
#include "support/manual_clock.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_store.hpp"
#include "support/signed_in_data_dir.hpp"
#include "support/task_outcome.hpp"
#include "support/test_app.hpp"
#include "sync/cloud_session.hpp"
#include "usage/usage_log.hpp"

namespace vellix::testing {

class CheckInFixture : public RuntimeTest {
 protected:
  CheckInFixture() {
    cloud.add_account(signed_in_account());
    app = app_in(dir);
  }

  // A new App (as after a restart, or a second computer) over `where`, on
  // this fixture's clocks, pointed at the fake.
  std::shared_ptr<App> app_in(const TempDir& where) {
    auto a = make_test_app(where, rt, {.clock = wall, .monotonic = mono});
    run(db::set_setting(a->db, db::setting::kApiEndpoint, cloud.endpoint()));
    run(db::set_setting(a->db, db::setting::kMode, "personal"));
    return a;
  }

  void sign_in(const std::shared_ptr<App>& a) {
    records::StudentDto student{.id = "stu-ada", .userName = "ada", .firstName = "Ada", .lastName = "Obi"};
    run(sync::save_session(a, a->reset_count(), Secret(cloud.issue_token("ada")), student));
  }
  void sign_in() { sign_in(app); }

  // A finished desktop session of English Language and Literature.
  static db::Session finished(std::string id, std::optional<std::string> submittedAt) {
    return finished_desktop_session(std::move(id), std::move(submittedAt));
  }

  void store(db::Session s, const std::shared_ptr<App>& a) { run(db::insert_session(a->db, std::move(s))); }
  void store(db::Session s) { store(std::move(s), app); }

  void add_usage(int n) {
    for (int i = 0; i < n; ++i) run(usage::append_usage(app->db, "session_start", std::nullopt, std::nullopt));
  }

  std::vector<std::string> unsent_ids() {
    std::vector<std::string> out;
    for (const auto& s : run(db::unsent_sessions(app->db, 1000))) out.push_back(s.id);
    return out;
  }

  std::size_t check_ins() const { return cloud.requests("desktopCheckIn").size(); }

  std::optional<std::string> setting(const char* key) { return run(db::get_setting(app->db, key)); }

  fake::FakeCloud cloud;
  // The device record's timestamp is this clock's: near the real time, as
  // the fake wants it.
  std::shared_ptr<ManualClock> wall =
      std::make_shared<ManualClock>(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  std::shared_ptr<ManualMonotonic> mono = std::make_shared<ManualMonotonic>();
  std::shared_ptr<App> app;
};

}  // namespace vellix::testing
