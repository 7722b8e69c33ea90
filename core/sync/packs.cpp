#include "sync/packs.hpp"

#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "base/random.hpp"
#include "cloud/operations.hpp"
#include "cloud/picture_fetch.hpp"
#include "db/packs.hpp"
#include "db/settings.hpp"
#include "db/statement_util.hpp"
#include "exam/pack_use.hpp"
#include "exam/rules.hpp"
#include "records/check_in.hpp"
#include "records/graphql.hpp"
#include "records/json_form.hpp"
#include "runtime/long_calls.hpp"
#include "state/app.hpp"

namespace vellix::sync {
namespace {

constexpr std::string_view kTarget = "vellix_core::packs";

// The pack key, wiped when it goes out of scope.
struct PackKey {
  crypto::Key32 bytes = random_key();
  ~PackKey() { crypto::wipe(bytes); }
};

void bind_blob(SQLite::Statement& q, int index, const std::vector<std::uint8_t>& bytes) {
  q.bind(index, bytes.data(), static_cast<int>(bytes.size()));
}

}  // namespace

// ---- the pack list --------------------------------------------------------

awaitable<std::vector<records::PackRow>> list_local_packs(db::Db db) {
  std::vector<db::Pack> packs = co_await db::all_packs(std::move(db));
  std::vector<records::PackRow> rows;
  rows.reserve(packs.size());
  for (const db::Pack& pack : packs) rows.push_back(records::pack_view(pack));
  co_return rows;
}

awaitable<std::vector<records::PackRow>> list_packs(std::shared_ptr<App> app, bool refresh) {
  if (refresh && app->is_signed_in()) {
    std::optional<std::vector<records::PackInfoDto>> catalogue;
    try {
      cloud::CloudClient client = co_await cloud_client(app);
      catalogue = co_await cloud::fetch_catalogue(std::move(client), app->device_id);
    } catch (const std::exception&) {
      // Offline, refused or a reply that does not read: the list is what
      // the store already knows.
    }
    if (catalogue) co_await db::save_catalogue(app->db, records::catalogue_entries(*catalogue));
  }
  co_return co_await list_local_packs(app->db);
}

// ---- download -------------------------------------------------------------

DownloadedPack seal_downloaded_pack(const records::PackDto& reply, const crypto::Key32& data_key,
                                    SysTime now) {
  PackKey key;
  DownloadedPack out;
  db::Pack& pack = out.pack;
  pack.keySealed = crypto::seal(data_key, std::span<const std::uint8_t>(key.bytes));
  std::optional<records::ExamKind> kind = exam::parse_exam_kind(reply.exam);
  if (!kind) throw Error::format("unknown exam kind {}", reply.exam);

  std::int64_t size = 0;
  out.questions.reserve(reply.questions.size());
  for (const records::PackQuestionDto& q : reply.questions) {
    std::string text = json_form::to_text(records::body_from_question(q, exam::strip_option_label));
    size += static_cast<std::int64_t>(text.size());
    out.questions.push_back(records::question_row_from_dto(q, reply.packId, crypto::seal(key.bytes, text)));
  }

  pack.id = reply.packId;
  pack.exam = std::string(records::exam_kind_text(*kind));
  pack.subject = reply.subject;
  pack.version = reply.version;
  pack.questionCount = static_cast<std::int64_t>(out.questions.size());
  pack.years = reply.years;
  pack.sizeBytes = size;
  pack.downloadedAt = format_store_time(now);
  pack.latestVersion = pack.version;
  pack.latestCount = pack.questionCount;
  pack.latestSize = pack.sizeBytes;
  return out;
}

awaitable<void> store_downloaded_pack(db::Db db, DownloadedPack downloaded,
                                      std::shared_ptr<const exam::PackStarts> starts) {
  auto job = [d = std::move(downloaded), starts = std::move(starts)](db::Connection& conn) {
    const db::Pack& p = d.pack;
    // A copy already here is replaced whole: not while a running exam
    // reads its questions, nor a start that is about to run.
    exam::refuse_if_pack_in_use(conn, p.id, exam::PackChange::update, starts.get());
    db::in_transaction(conn, [&] {
      {
        auto stmt = conn.prepare(
            "INSERT INTO Pack (id, exam, subject, version, questionCount, years, sizeBytes, keySealed, "
            "downloadedAt, latestVersion, latestCount, latestSize) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?4, ?5, ?7) "
            "ON CONFLICT(id) DO UPDATE SET version = excluded.version, questionCount = "
            "excluded.questionCount, years = excluded.years, sizeBytes = excluded.sizeBytes, keySealed = "
            "excluded.keySealed, downloadedAt = excluded.downloadedAt, latestVersion = "
            "excluded.latestVersion, latestCount = excluded.latestCount, latestSize = excluded.latestSize");
        auto& q = *stmt;
        q.bind(1, p.id);
        q.bind(2, p.exam);
        q.bind(3, p.subject);
        q.bind(4, p.version);
        q.bind(5, static_cast<int64_t>(p.questionCount));
        q.bind(6, p.years);
        q.bind(7, static_cast<int64_t>(p.sizeBytes));
        bind_blob(q, 8, p.keySealed.value_or(std::vector<std::uint8_t>{}));
        q.bind(9, p.downloadedAt.value_or(""));
        q.exec();
      }
      {
        auto stmt = conn.prepare("DELETE FROM Question WHERE packId = ?1");
        stmt->bind(1, p.id);
        stmt->exec();
      }
      auto stmt = conn.prepare(
          "INSERT INTO Question (id, packId, subject, examType, examYear, kind, isAi, body, imageLocal) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
      auto& q = *stmt;
      for (const db::Question& row : d.questions) {
        q.reset();
        q.bind(1, row.id);
        q.bind(2, row.packId);
        q.bind(3, row.subject);
        q.bind(4, row.examType);
        q.bind(5, row.examYear);
        q.bind(6, row.kind);
        q.bind(7, row.isAi ? 1 : 0);
        bind_blob(q, 8, row.body);
        q.bind(9);
        q.exec();
      }
    });
  };
  co_await db.write(std::move(job));
}

awaitable<db::Pack> fetch_and_store_pack(std::shared_ptr<App> app, std::string pack_id) {
  if (!app->is_signed_in()) throw Error("NEEDS_PASSWORD");
  // A copy in use is refused before the pack is fetched; the store job asks
  // again, for an exam started meanwhile.
  auto in_use = [pack_id, starts = app->pack_starts](db::Connection& conn) {
    exam::refuse_if_pack_in_use(conn, pack_id, exam::PackChange::update, starts.get());
  };
  co_await app->db.read(std::move(in_use));
  cloud::CloudClient client = co_await cloud_client(app);
  records::PackDto reply = co_await cloud::fetch_pack(std::move(client), app->device_id, pack_id);
  // The store, the cache and the read-back all go by the requested id: a
  // reply for another pack must not land under either name.
  if (reply.packId != pack_id) {
    throw Error::format("Vellix sent an unexpected answer: pack {} instead of {}", reply.packId, pack_id);
  }

  // Sealing thousands of bodies is real work: the blocking pool does it.
  const SysTime now = app->clock().now();
  auto seal = [app, reply = std::move(reply), now] {
    return seal_downloaded_pack(reply, app->data_key, now);
  };
  DownloadedPack sealed = co_await run_blocking(app->db.blocking_executor(), std::move(seal));
  co_await store_downloaded_pack(app->db, std::move(sealed), app->pack_starts);
  app->forget_open_pack(pack_id);

  std::optional<db::Pack> row = co_await db::get_pack(app->db, pack_id);
  if (!row) throw Error("pack vanished");
  co_return std::move(*row);
}

std::vector<std::string> collect_new_image_urls(std::unordered_set<std::string>& seen,
                                                const exam::OpenPack& questions) {
  std::vector<std::string> out;
  for (const exam::QuestionRecord& q : questions) {
    if (!q.imageUrl || !q.imageUrl->starts_with("http")) continue;
    if (seen.insert(*q.imageUrl).second) out.push_back(*q.imageUrl);
  }
  return out;
}

namespace {

// A picture address as a log line shows it: whole when it is of a usual
// length, else its start and its length, so one address cannot flood the
// log.
std::string shown_address(const std::string& url) {
  constexpr std::size_t kWhole = 200, kStart = 120;
  if (url.size() <= kWhole) return url;
  std::size_t cut = kStart;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes)", url.substr(0, cut), url.size());
}

}  // namespace

awaitable<std::size_t> cache_pack_pictures(std::shared_ptr<App> app, std::string pack_id) {
  exam::OpenPackPtr opened = co_await exam::open_pack(app, pack_id);
  std::unordered_set<std::string> seen;
  std::vector<std::string> urls = collect_new_image_urls(seen, *opened);
  if (urls.empty()) co_return 0;
  // Pictures come from the internet only, or from the kind of local
  // address the cloud itself is on (a test service, a lab).
  std::string endpoint = co_await db::read_api_endpoint(app->db);

  auto fetch_all = [dir = app->pictures_dir, urls = std::move(urls), endpoint = std::move(endpoint),
                    limits = app->picture_limits, pack_id,
                    cancel = app->cloud_cancel()](const std::atomic<bool>& stopping) {
    make_private_dir(dir, kTarget, std::nothrow);
    std::vector<cloud::PictureJob> jobs;
    for (const std::string& url : urls) {
      std::string name = exam::picture_file_name(url);
      std::error_code ec;
      if (std::filesystem::exists(dir / name, ec)) continue;
      jobs.push_back({url, std::move(name)});
    }
    if (jobs.empty()) return std::size_t{0};

    cloud::PictureOptions options{.limits = limits,
                                  .local_kinds_allowed = cloud::host_address_kinds(endpoint),
                                  .stopping = &stopping,
                                  .cancel = cancel};
    cloud::PictureBatch batch = cloud::fetch_pictures(jobs, dir, options);
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      const cloud::PictureFetch& got = batch.fetches[i];
      switch (got.outcome) {
        case cloud::PictureFetch::Outcome::saved:
        case cloud::PictureFetch::Outcome::body_failed:
          // Nothing kept under the picture's name after a failed body: the
          // next download tries it again.
          break;
        case cloud::PictureFetch::Outcome::http_status:
          log::warn(kTarget, "picture {}: HTTP {}", shown_address(jobs[i].url),
                    records::http_status_text(got.status));
          break;
        case cloud::PictureFetch::Outcome::unreachable:
        case cloud::PictureFetch::Outcome::refused:
          log::warn(kTarget, "picture {}: {}", shown_address(jobs[i].url), got.error);
          break;
        case cloud::PictureFetch::Outcome::skipped:
          ++skipped;
          break;
      }
    }
    // The pack itself stays stored and usable; a later download fetches
    // what is missing.
    if (batch.limit) log::warn(kTarget, "{}: {} picture(s) not fetched: {}", pack_id, skipped, *batch.limit);
    return batch.saved;
  };
  co_return co_await run_long_call(std::move(fetch_all));
}

// ---- removal --------------------------------------------------------------

awaitable<void> clear_downloaded_pack(db::Db db, std::string pack_id,
                                      std::shared_ptr<const exam::PackStarts> starts) {
  auto job = [pack_id = std::move(pack_id), starts = std::move(starts)](db::Connection& conn) {
    // Decided here, on the writer thread: no exam is stored or ends between
    // this check and the removal, and a start under way that began before
    // it is refused (it checks its packs in a writer job of its own before
    // it changes anything).
    exam::refuse_if_pack_in_use(conn, pack_id, exam::PackChange::remove, starts.get());
    // One transaction: a failing delete must not leave a cleared row that
    // still has its questions.
    db::in_transaction(conn, [&] {
      {
        auto stmt = conn.prepare(
            "UPDATE Pack SET keySealed = NULL, downloadedAt = NULL, version = '', questionCount = 0, "
            "sizeBytes = 0 WHERE id = ?1");
        stmt->bind(1, pack_id);
        stmt->exec();
      }
      auto stmt = conn.prepare("DELETE FROM Question WHERE packId = ?1");
      stmt->bind(1, pack_id);
      stmt->exec();
    });
  };
  co_await db.write(std::move(job));
}

}  // namespace vellix::sync
