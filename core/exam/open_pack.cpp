/*
 * Opens a downloaded pack into memory and maps question assets to local files. open_pack unseals
 * the pack key with the app's data key and loads the sealed question rows. It decodes them on the
 * blocking pool into an OpenPack, whose index maps ids to list positions, and caches the result on
 * the App under a generation check. picture_file_name names a local picture file from a hash of
 * its address. question_asset_path and local_asset_url turn that file into an /assets path and
 * then a loopback URL.
 */
#include "exam/open_pack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <system_error>

#include "base/error.hpp"
#include "base/text.hpp"
#include "crypto/hash.hpp"
#include "crypto/seal.hpp"
#include "db/packs.hpp"
#include "records/json_form.hpp"
#include "records/pack.hpp"
#include "state/app.hpp"

namespace vellix::exam {
namespace {

// The pack key, wiped when it goes out of scope.
struct PackKey {
  crypto::Key32 bytes{};
  // The key bytes are wiped whenever a PackKey is destroyed, including when open_pack throws after
  // creating it.
  ~PackKey() { crypto::wipe(bytes); }
};

// Unseals and reads every body; questions that do not open or read are left
// out.
std::vector<QuestionRecord> open_questions(const crypto::Key32& key, std::vector<db::Question>& rows) {
  std::vector<QuestionRecord> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto plain = crypto::open_sealed(key, row.body);
    // A body that fails to unseal or parse drops only that question, so a damaged row shortens the
    // pack instead of failing it.
    if (!plain) continue;
    auto body = json_form::try_from_text<records::Body>(
        std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!body) continue;
    out.push_back(QuestionRecord{
        .id = std::move(row.id),
        .subject = std::move(row.subject),
        .kind = std::move(row.kind),
        .examYear = std::move(row.examYear),
        .text = std::move(body->question),
        .options = std::move(body->options),
        .answer = std::move(body->answer),
        .explanation = std::move(body->explanation),
        .imageUrl = std::move(body->image_url),
        .isAi = row.isAi,
    });
  }
  return out;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

OpenPack::OpenPack(std::vector<QuestionRecord> questions) : questions_(std::move(questions)) {
  index_.reserve(questions_.size());
  // Ids are unique in the store; should one repeat, the later question wins.
  for (std::size_t i = 0; i < questions_.size(); ++i) index_.insert_or_assign(questions_[i].id, i);
}

const QuestionRecord* OpenPack::find(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &questions_[it->second];
}

std::string pack_id_for(ExamKind kind, std::string_view subject) {
  return fmt::format("{}:{}", records::exam_kind_text(kind), subject);
}

awaitable<OpenPackPtr> open_pack(std::shared_ptr<App> app, std::string pack_id) {
  // A cached pack returns before any store read or key handling.
  if (auto cached = app->find_open_pack(pack_id)) co_return cached;
  // Read before the store: a forget after this point keeps our result out of
  // the cache.
  const std::uint64_t generation = app->open_pack_generation(pack_id);

  std::optional<db::Pack> pack = co_await db::get_pack(app->db, pack_id);
  if (!pack) throw Error::format("{} is not on this computer", pack_id);
  if (!pack->keySealed) throw Error::format("{} is not downloaded", pack_id);
  auto opened = crypto::open_sealed(app->data_key, *pack->keySealed);
  if (!opened) throw Error::format("{}: the pack key does not open on this computer", pack_id);
  // A shared PackKey lets the decode lambda own the key, and the bytes are wiped when the last
  // owner, lambda or coroutine, lets go.
  auto key = std::make_shared<PackKey>();
  // Any length other than the key array's size is refused, and the opened bytes are wiped whether
  // or not they were copied.
  bool key_ok = opened->size() == key->bytes.size();
  if (key_ok) std::copy(opened->begin(), opened->end(), key->bytes.begin());
  crypto::wipe(*opened);
  if (!key_ok) throw Error("bad pack key");

  std::vector<db::Question> rows = co_await db::pack_questions(app->db, pack_id);
  // Unsealing and reading thousands of bodies is real work: it runs on the
  // blocking pool, never on an async worker.
  auto decode = [key, rows = std::move(rows)]() mutable {
    return std::make_shared<const OpenPack>(open_questions(key->bytes, rows));
  };
  std::shared_ptr<const OpenPack> result = co_await run_blocking(app->db.blocking_executor(), std::move(decode));
  // The generation read before the store lets the App reject this result if the pack was forgotten
  // while it was being decoded.
  app->put_open_pack_if(pack_id, generation, result);
  co_return result;
}

std::string strip_option_label(std::string_view option) {
  std::string_view t = trim_unicode(option);
  // Only a capital letter followed by '.' or ')' counts as a label: "B) Lagos" gives "Lagos",
  // while "b. Lagos" is kept whole.
  if (t.size() >= 2 && t[0] >= 'A' && t[0] <= 'Z' && (t[1] == '.' || t[1] == ')')) {
    t = trim_unicode(t.substr(2));
  }
  return std::string(t);
}

std::optional<std::int64_t> answer_letter_index(std::string_view answer) {
  std::string_view t = trim_unicode(answer);
  // Unlike correct_position, a lowercase letter gives none here, and the option count is not
  // checked.
  if (t.empty() || t[0] < 'A' || t[0] > 'E') return std::nullopt;
  return t[0] - 'A';
}

std::string picture_file_name(std::string_view address) {
  // The first 24 hex characters of the address's SHA-256 give the same file name each time for the
  // same address.
  std::string digest = sha256_hex(address).substr(0, 24);
  auto dot = address.rfind('.');
  // Without a dot, the whole address is the tail; a tail of up to four ASCII letters or digits
  // becomes the lowercased extension, else "img": "a.PNG" gives "png", "a.jpeg?x=1" gives "img".
  std::string_view tail = dot == std::string_view::npos ? address : address.substr(dot + 1);
  std::string ext = "img";
  if (tail.size() <= 4 && std::all_of(tail.begin(), tail.end(), is_ascii_alnum)) {
    ext.assign(tail);
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return fmt::format("{}.{}", digest, ext);
}

std::optional<std::string> question_asset_path(const App& app, const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  std::string name = picture_file_name(*address);
  std::error_code ec;
  // The error_code form of status reports failure through ec instead of throwing; a failed lookup
  // counts as absent, so the remote address is returned.
  if (std::filesystem::exists(std::filesystem::status(app.pictures_dir / name, ec))) {
    return fmt::format("/assets/{}", name);
  }
  return address;
}

std::optional<std::string> local_asset_url(const std::optional<std::string>& address, const App& app) {
  // Only /assets/ paths are rewritten to the local server's port; remote addresses and none pass
  // through unchanged.
  if (address && address->starts_with("/assets/")) {
    return fmt::format("http://127.0.0.1:{}{}", app.port, *address);
  }
  return address;
}

}  // namespace vellix::exam
