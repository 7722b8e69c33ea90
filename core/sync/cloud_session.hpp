#pragma once
// The cloud session of this computer: keeping a session the cloud gave
// (desktopLogin or register, cloud/operations.hpp) and the figures of one
// check-in as the desktop interface receives them.
//
// A session lives in three places: App's cloud token (memory; every cloud
// client built from then on carries it), the setting `cloudToken` (the token
// sealed under the data key, as padded standard Base64, which core start
// opens again at the next start) and the setting `me` (the account).

#include <cstdint>
#include <memory>
#include <string>

#include "base/secret.hpp"
#include "db/connection.hpp"
#include "records/account.hpp"
#include "records/json_decl.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::sync {

// Keeps a session for work that read `seen` from App::reset_count() before
// its first wait (the sign-in's cloud call). Inside one pass of App's door
// (enter_unless_reset), in this order: the token replaces the one App holds
// (from this moment every cloud call of the process carries it); the token
// is sealed with the data key and stored, Base64 with padding, as
// `cloudToken`; the account is stored as `me`. When a reset (sign-out,
// centre stop) has begun since `seen`, nothing is kept and
// kSignedOutMeanwhile is thrown. A failing write is thrown at once and
// nothing earlier is undone: when `cloudToken` cannot be written the process
// stays signed in until it ends and `me` is left as it was.
awaitable<void> save_session(std::shared_ptr<App> app, std::uint64_t seen, Secret token,
                             records::StudentDto student);

// A session the cloud gave, ready to be kept by a writer job of the caller
// (for a sign-in that decides in that same job whether it may go on):
// the token as given, the token sealed with the data key as `cloudToken`
// stores it, and the account as `me` stores it.
struct SessionToKeep {
  Secret token;
  std::string sealed;  // Base64 with padding
  records::Me me;
};
SessionToKeep session_to_keep(const App& app, Secret token, records::StudentDto student);

// Writes `cloudToken` and `me` of `session` on the writer's connection, in
// the caller's job (and transaction). App's token is the caller's to
// replace, once the job has succeeded, holding the same pass of the door.
void write_session(db::Connection& conn, const SessionToKeep& session);

// What one check-in did, counted while its reply was applied.
struct CheckInSummary {
  std::int64_t resultsSent = 0;       // result acknowledgements in the reply
  std::int64_t theoryMarked = 0;      // sessions the reply brought theory marks for
  std::int64_t seatsUpdated = 0;      // seats of the reply's centre (0 without one)
  std::int64_t packsWithUpdates = 0;  // downloaded packs whose catalogue version differs

  bool operator==(const CheckInSummary&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("CheckInSummary", required("resultsSent", &CheckInSummary::resultsSent),
                  required("theoryMarked", &CheckInSummary::theoryMarked),
                  required("seatsUpdated", &CheckInSummary::seatsUpdated),
                  required("packsWithUpdates", &CheckInSummary::packsWithUpdates));
  }
};

// {"resultsSent":..,"theoryMarked":..,"seatsUpdated":..,"packsWithUpdates":..},
// the members in that order, each a JSON integer.
std::string serialize_check_in_summary(const CheckInSummary& summary);

}  // namespace vellix::sync
