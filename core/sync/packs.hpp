#pragma once
// Question packs from the cloud: the pack list with its optional catalogue
// refresh, the download (reply, sealing, the store's one transaction, the
// pictures) and the removal of a downloaded copy.
//
// A download is the only writer of question content. The pack key is drawn
// anew for every download and stored only sealed under the data key; each
// question body is sealed under the pack key. All sealing and JSON writing
// happens before the store job is queued, so the writer thread runs SQL only.
//
// Thread-safety: every function may be called from any task; each takes its
// own copies of its arguments. No lock of this module is held across a wait.

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/time.hpp"
#include "crypto/seal.hpp"
#include "db/engine.hpp"
#include "db/schema.hpp"
#include "exam/open_pack.hpp"
#include "exam/pack_use.hpp"
#include "records/pack.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::sync {

// ---- the pack list --------------------------------------------------------

// Every Pack row as its pack-list line, in the store's order (exam, then
// subject). Fails with the store's error.
awaitable<std::vector<records::PackRow>> list_local_packs(db::Db db);

// When `refresh` is set and a cloud session is held: asks the cloud for the
// catalogue (desktopCatalogue, 60 s) and stores it with save_catalogue. A
// failed call is dropped without a trace; a failed store fails the call
// (the earlier catalogue stays). Then list_local_packs.
awaitable<std::vector<records::PackRow>> list_packs(std::shared_ptr<App> app, bool refresh);

// ---- download -------------------------------------------------------------

// What a download stores: the Pack row (download and catalogue columns) and
// one Question row per question, in the reply's order, bodies sealed.
struct DownloadedPack {
  db::Pack pack;
  std::vector<db::Question> questions;
};

// Seals the reply for the store: a new pack key (32 random bytes) sealed
// under `data_key`; each question's body (options without their labels, a
// blank picture address as none) written as compact JSON and sealed under
// the pack key; sizeBytes the sum of the plain bodies' lengths;
// downloadedAt `now`; the latest columns equal to the downloaded ones.
// Throws "unknown exam kind {}" for an exam text other than exactly "jamb",
// "waec" or "ai". The pack key is wiped before it returns.
DownloadedPack seal_downloaded_pack(const records::PackDto& reply, const crypto::Key32& data_key,
                                    SysTime now);

// The writer job of a download, one transaction: the Pack row inserted, or
// on a known id its download and latest columns replaced (exam and subject
// kept); every earlier question of the pack deleted; the new questions
// inserted in order. The first failure rolls everything back and is thrown,
// so the earlier copy of the pack stays whole. A pack already downloaded
// whose questions a running exam, or a start under way (`starts`, when
// given), reads (exam/pack_use.hpp) is refused with exam::PackInUse before
// anything changes.
awaitable<void> store_downloaded_pack(db::Db db, DownloadedPack pack,
                                      std::shared_ptr<const exam::PackStarts> starts = nullptr);

// Everything of a download up to the pictures: needs a cloud session
// ("NEEDS_PASSWORD" otherwise; nothing is sent); refuses an update of a
// pack in use (exam::PackInUse; nothing is sent), and again in the store
// job for an exam started while the pack came; asks the cloud for the
// pack (desktopPack, 240 s) and fails as that call does; refuses a reply for
// another pack ("Vellix sent an unexpected answer: pack {} instead of {}");
// seals it (on the blocking pool) and stores it; drops the pack from the
// open-pack cache; and gives the stored row, read back ("pack vanished" when
// there is none). Nothing is stored when any step before the store fails.
awaitable<db::Pack> fetch_and_store_pack(std::shared_ptr<App> app, std::string pack_id);

// The image addresses of `questions`, in order, that begin with "http" and
// are not in `seen` yet; each one kept is added to `seen`, so a later
// duplicate is dropped.
std::vector<std::string> collect_new_image_urls(std::unordered_set<std::string>& seen,
                                                const exam::OpenPack& questions);

// Opens the pack (which caches it) and fetches each new picture of its
// questions into the pictures folder, up to eight at once, in one call on the
// long-call pool (cloud/picture_fetch.hpp: 20 s each, redirects to http or
// https only, from the internet only unless the cloud endpoint's own host
// is of the same local kind, within the App's picture_limits): a picture
// whose file is already there is not fetched again. A picture that cannot
// be fetched is logged as a warning ("picture {}: {}", "picture {}: HTTP
// {}", an address longer than 200 bytes shortened), or skipped quietly when
// its body broke off or could not be written, and the others are still
// tried. Once the download's budget or the disk's free-space floor is met,
// the rest are skipped with one warning naming the limit ("{pack}: {n}
// picture(s) not fetched: {why}"). Gives the number of files written;
// fails only when the pack does not open or no client can be made.
awaitable<std::size_t> cache_pack_pictures(std::shared_ptr<App> app, std::string pack_id);

// ---- removal --------------------------------------------------------------

// The writer job of a removal, one transaction: the pack's key, download
// time, version, count and size cleared (its catalogue columns kept) and its
// questions deleted. An unknown id changes nothing. A pack whose questions a
// running exam, or a start under way (`starts`, when given), reads
// (exam/pack_use.hpp) is refused with exam::PackInUse, decided in the same
// job. On failure nothing is changed.
awaitable<void> clear_downloaded_pack(db::Db db, std::string pack_id,
                                      std::shared_ptr<const exam::PackStarts> starts = nullptr);

}  // namespace vellix::sync
