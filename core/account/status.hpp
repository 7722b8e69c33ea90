#pragma once
// The status snapshot: the one picture of the program's state the desktop
// interface redraws from. Built anew on every request from the settings and
// App's memory; nothing is cached.

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/account.hpp"
#include "records/centre.hpp"
#include "records/json_decl.hpp"
#include "records/session_view.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::account {

using BlockingExecutor = boost::asio::thread_pool::executor_type;

// This computer as the snapshot names it.
struct DeviceStatus {
  std::string deviceId;      // as App holds it
  std::string machineLabel;  // cloud::machine_label
  std::string platform;      // kPlatform of this build
  std::string appVersion;    // the version given to core start

  bool operator==(const DeviceStatus&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("DeviceStatus", required("deviceId", &DeviceStatus::deviceId),
                  required("machineLabel", &DeviceStatus::machineLabel),
                  required("platform", &DeviceStatus::platform),
                  required("appVersion", &DeviceStatus::appVersion));
  }
};

// A centre's learner exams in progress: every one stored as running (also
// of a learner signed out meanwhile, or of a seat's former owner), and the
// seats whose owner now sits one. A centre stop or a sign-out ends them with
// no result; Reset PIN signs such a seat's learner out of hers.
struct LearnerExams {
  std::int64_t running = 0;
  std::vector<std::string> seatIds;  // each once, in id order

  bool operator==(const LearnerExams&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("LearnerExams", required("running", &LearnerExams::running),
                  required("seatIds", &LearnerExams::seatIds));
  }
};

struct AppStatus {
  std::string mode;                             // the setting as stored; "none" when absent
  std::optional<records::Me> me;                // none when absent or unreadable
  std::optional<records::CentreStatus> centre;  // centre mode only
  bool online = false;
  DeviceStatus device;
  bool adminLockOn = false;                            // lockOn exactly "1" and an adminPinHash stored
  bool locked = false;                                 // adminLockOn and this run not unlocked
  std::optional<records::SessionView> examInProgress;  // personal mode only
  bool setupDone = false;   // centre: setupDone exactly "1"; personal: true; else false
  std::string apiEndpoint;  // the endpoint in use
  std::optional<LearnerExams> learnerExams;  // centre mode only

  bool operator==(const AppStatus&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record(
        "AppStatus", required("mode", &AppStatus::mode), optional("me", &AppStatus::me),
        optional("centre", &AppStatus::centre), required("online", &AppStatus::online),
        required("device", &AppStatus::device), required("adminLockOn", &AppStatus::adminLockOn),
        required("locked", &AppStatus::locked), optional("examInProgress", &AppStatus::examInProgress),
        required("setupDone", &AppStatus::setupDone), required("apiEndpoint", &AppStatus::apiEndpoint),
        optional("learnerExams", &AppStatus::learnerExams));
  }
};

// The values of the setting `mode`, and what the snapshot shows without one.
inline constexpr char kPersonalMode[] = "personal";
inline constexpr char kCentreMode[] = "centre";
inline constexpr char kNoMode[] = "none";

// Reads, in this order, each waiting for the read pool and the first failing
// read failing the whole snapshot: mode; me; in centre mode the centre's
// status (commands::centre_status); lockOn, and adminPinHash only when lockOn
// is exactly "1"; setupDone in centre mode; in personal mode the running
// desktop session, as exam::current_session gives it (its timer started
// again when none runs). A running session whose row is found but whose
// view cannot be built (its stored text does not read) is shown as none,
// with a warning naming it, and no timer is started for it: one damaged row
// must not keep the window from starting or signing out. Then the flags of App (read without a lock), the machine label
// (on `blocking`: it may run `hostname`) and the endpoint in use. Mode
// comparisons are exact: any other mode is shown as stored, with no centre,
// no exam and setupDone false. Last, in centre mode, the learner exams in
// progress (db::running_sessions of the learner surface).
awaitable<AppStatus> build_status(std::shared_ptr<App> app, BlockingExecutor blocking);

// The snapshot as one JSON object, members in the record's order.
std::string serialize_app_status(const AppStatus& status);

}  // namespace vellix::account
