#include "account/reset.hpp"

#include "runtime/async_mutex.hpp"
#include "state/app.hpp"

namespace vellix::account {

namespace {

// In this order; see clear_local_tables.
constexpr const char* kLocalTableDeletes[] = {
    "DELETE FROM Setting WHERE key NOT IN ('apiEndpoint', 'theme')",
    "DELETE FROM Seat",
    "DELETE FROM Session",
    "DELETE FROM UsageLog",
    "DELETE FROM Activity",
};

}  // namespace

awaitable<void> clear_remote_exams(db::Db db) {
  auto job = [](db::Connection& conn) { conn.prepare("DELETE FROM RemoteExam")->exec(); };
  co_await db.write(std::move(job));
}

awaitable<void> clear_local_tables(db::Db db) {
  auto job = [](db::Connection& conn) {
    for (const char* sql : kLocalTableDeletes) conn.prepare(sql)->exec();
  };
  co_await db.write(std::move(job));
}

awaitable<void> reset_local_data(std::shared_ptr<App> app) { co_await reset_local_data(std::move(app), nullptr); }

awaitable<void> reset_local_data(std::shared_ptr<App> app, ResetCheck check) {
  AsyncMutex::Guard check_in = co_await app->check_in_lock.lock();
  if (check) {
    app->clear_learners();
    co_await check(app);
  }

  for (const auto& [session_id, used] : app->timer_snapshot()) app->timer_stop(session_id);
  app->clear_learners();
  co_await clear_remote_exams(app->db);
  app->set_cloud_token(std::nullopt);
  app->unlocked = false;
  co_await clear_local_tables(app->db);
  app->clear_open_packs();
}

}  // namespace vellix::account
