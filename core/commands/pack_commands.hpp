#pragma once
// Bodies of the desktop pack commands: the pack list (with an optional
// catalogue refresh), a pack's download with its pictures, and the removal
// of a downloaded copy. The dispatcher waits for the core and reads the
// arguments, then hands each body the App; the body's result is what
// json_form::to_text writes for the window, its error text what the desktop
// interface shows. The work itself is in sync/packs.hpp.

#include <memory>
#include <string>
#include <vector>

#include "records/json_form.hpp"
#include "records/pack.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::commands {

// `list_packs` {refresh}: every pack this computer knows, as pack-list lines
// in the store's order. With `refresh` and a cloud session the catalogue is
// asked for first; a failed request is dropped, a failure to store its
// answer fails the command.
awaitable<std::vector<records::PackRow>> list_packs(std::shared_ptr<App> app, bool refresh);

// `download_pack` {packId}: downloads and stores the pack (see
// sync::fetch_and_store_pack for its errors), caches its pictures (whose
// failures never fail the command), notes "Downloaded {} questions for {}."
// in the activity list and gives the pack's list line. Only the result is
// reported; there is no progress channel. When a reset (sign-out, centre
// stop) began since the command started, the pack and its pictures stay
// (they belong to the computer), the activity line is not written and the
// command fails with kSignedOutMeanwhile (fenced as the account commands
// are, commands/account_commands.hpp).
awaitable<records::PackRow> download_pack(std::shared_ptr<App> app, std::string pack_id);

// `remove_pack` {packId}: clears the downloaded copy (key, download columns
// and questions in one transaction; the catalogue entry and the pictures
// stay), then drops the pack from the open-pack cache; null. An unknown id
// changes nothing. On failure the cache keeps the pack.
awaitable<json_form::Value> remove_pack(std::shared_ptr<App> app, std::string pack_id);

}  // namespace vellix::commands
