/*
 * Runs the sync page's three commands against the App: a probe that may lead into the automatic
 * check-in, a check-in on demand passed straight to sync::run_check_in, and a read of activity
 * lines, times and waiting counts from the store.
 */
#include "commands/sync_commands.hpp"

#include "db/packs.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "state/app.hpp"
#include "sync/auto_check_in.hpp"
#include "sync/check_in.hpp"
#include "sync/online_probe.hpp"

namespace vellix::commands {

awaitable<ProbeOnlineReply> probe_online(std::shared_ptr<App> app) {
  ProbeOnlineReply reply;
  reply.online = co_await sync::probe_cloud(app);
  // The automatic check-in is tried only after a successful probe; synced stays false when offline
  // or when auto_check_in gives no summary.
  if (reply.online) {
    std::optional<sync::CheckInSummary> summary = co_await sync::auto_check_in(app);
    reply.synced = summary.has_value();
  }
  co_return reply;
}

awaitable<sync::CheckInSummary> check_in(std::shared_ptr<App> app) {
  co_return co_await sync::run_check_in(std::move(app));
}

awaitable<SyncInfo> sync_info(std::shared_ptr<App> app) {
  SyncInfo info;
  std::vector<db::ActivityLine> lines = co_await db::recent_activity(app->db, kSyncActivityLines);
  info.activity.reserve(lines.size());
  for (db::ActivityLine& line : lines) info.activity.push_back({std::move(line.at), std::move(line.text)});
  std::optional<std::string> checked_in = co_await db::get_setting(app->db, db::setting::kLastCheckInAt);
  std::optional<std::string> probed = co_await db::get_setting(app->db, db::setting::kLastOnlineAt);
  // A stored check-in time wins over a probe time; with neither setting stored, lastOnlineAt stays
  // null.
  info.lastOnlineAt = checked_in ? std::move(checked_in) : std::move(probed);
  info.resultsWaiting = co_await db::count_unsent_results(app->db);
  info.usageWaiting = co_await db::count_unacked_usage(app->db);
  co_return info;
}

}  // namespace vellix::commands
