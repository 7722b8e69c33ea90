#pragma once
// Bodies of the desktop commands of the sync page: an online probe on
// demand, a check-in on demand and what the page shows. The dispatcher waits
// for the core and hands each body the App; the result is what
// json_form::to_text writes, the error what error_text makes of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/json_decl.hpp"
#include "runtime/runtime.hpp"
#include "sync/cloud_session.hpp"

namespace vellix {
class App;
}

namespace vellix::commands {

// The answer of probe_online.
struct ProbeOnlineReply {
  bool online = false;
  bool synced = false;  // an automatic check-in ran and succeeded

  bool operator==(const ProbeOnlineReply&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("ProbeOnlineReply", required("online", &ProbeOnlineReply::online),
                  required("synced", &ProbeOnlineReply::synced));
  }
};

// One line of the activity list.
struct ActivityEntry {
  std::string at;
  std::string text;

  bool operator==(const ActivityEntry&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("ActivityEntry", required("at", &ActivityEntry::at), required("text", &ActivityEntry::text));
  }
};

// The answer of sync_info.
struct SyncInfo {
  std::optional<std::string> lastOnlineAt;  // lastCheckInAt, else lastOnlineAt, else null
  std::int64_t resultsWaiting = 0;          // finished sessions not uploaded
  std::int64_t usageWaiting = 0;            // usage entries not acknowledged
  std::vector<ActivityEntry> activity;      // the newest 30, newest first

  bool operator==(const SyncInfo&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("SyncInfo", optional("lastOnlineAt", &SyncInfo::lastOnlineAt),
                  required("resultsWaiting", &SyncInfo::resultsWaiting),
                  required("usageWaiting", &SyncInfo::usageWaiting), required("activity", &SyncInfo::activity));
  }
};

inline constexpr std::int64_t kSyncActivityLines = 30;

// `probe_online` {}: probe_cloud, then, when online, the automatic check-in
// rule; {online, synced}. Fails only while the core is starting, and with
// kSignedOutMeanwhile when a reset began while the probe waited (nothing
// written, no check-in).
awaitable<ProbeOnlineReply> probe_online(std::shared_ptr<App> app);

// `check_in` {}: run_check_in without the automatic rule's conditions or
// spacing; its summary, or its error ("NEEDS_PASSWORD" without a cloud
// session, "{code}: {message}" for a cloud error).
awaitable<sync::CheckInSummary> check_in(std::shared_ptr<App> app);

// `sync_info` {}: reads, in this order, the newest 30 activity lines,
// lastCheckInAt and lastOnlineAt, the unsent results and the unacknowledged
// usage entries; the first failing read fails the command. Takes no lock.
awaitable<SyncInfo> sync_info(std::shared_ptr<App> app);

}  // namespace vellix::commands
