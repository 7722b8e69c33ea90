/*
 * Decides whether a downloaded pack may be removed or updated. refuse_if_pack_in_use reads the
 * stored mode, picks the one surface that mode can end, and collects the subject and seats of that
 * surface's running sessions whose configuration maps to the pack through pack_id_for. It then
 * adds the starts that PackStarts has marked for the pack, and throws PackInUse when either source
 * names it. PackStarts keeps every mark under one mutex in a map from pack id to start id; each
 * Marks handle removes only its own id's entries when it is destroyed. pack_holds_questions lets a
 * start check, in its own writer job, that each pack still holds its key and chosen questions.
 */
#include "exam/pack_use.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "account/status.hpp"
#include "db/settings.hpp"
#include "db/statement_util.hpp"
#include "exam/open_pack.hpp"
#include "exam/session.hpp"
#include "records/json_form.hpp"
#include "records/session_view.hpp"

namespace vellix::exam {

namespace {

// Whether the pack `pack_id` is stored with a key (downloaded).
bool pack_holds_key(db::Connection& conn, const std::string& pack_id) {
  // A pack with no row gives no step and so counts as not downloaded, the same as a row whose key
  // is NULL.
  auto stmt = conn.prepare("SELECT keySealed IS NOT NULL FROM Pack WHERE id = ?1");
  auto& q = *stmt;
  q.bind(1, pack_id);
  return q.executeStep() && q.getColumn(0).getInt() != 0;
}

// The subject under which `configJson` opens `pack_id`, or none.
std::optional<std::string> subject_using(std::string_view configJson, const std::string& pack_id) {
  // A configuration that does not parse opens no pack, so its session never holds one.
  std::optional<records::ExamConfig> config = json_form::try_from_text<records::ExamConfig>(configJson);
  if (!config) return std::nullopt;
  for (const std::string& subject : config->subjects) {
    // The first matching subject is returned; for exam jamb with subjects ["Maths", "English
    // Language"], the pack "jamb:English Language" gives "English Language".
    if (pack_id_for(config->exam, subject) == pack_id) return subject;
  }
  return std::nullopt;
}

// "3, 7, 12": the seats' numbers, ascending, each once; seats no longer
// stored by their ids, after them. Uses without a seat are not named.
std::string seat_list(db::Connection& conn, const std::vector<std::optional<std::string>>& seats) {
  std::vector<std::int64_t> numbers;
  std::vector<std::string> unknown;
  auto stmt = conn.prepare("SELECT number FROM Seat WHERE id = ?1");
  for (const std::optional<std::string>& seat : seats) {
    if (!seat) continue;
    auto& q = *stmt;
    // The same prepared statement is rerun for each seat, so it must be reset before the new id is
    // bound.
    q.reset();
    q.bind(1, *seat);
    if (q.executeStep()) {
      numbers.push_back(q.getColumn(0).getInt64());
    } else {
      unknown.push_back(*seat);
    }
  }
  // Numbers are sorted as integers before they become text, so 12 follows 7; seats s2 (3), s1 (7),
  // s2 again and a missing "x9" give "3, 7, x9".
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::sort(unknown.begin(), unknown.end());
  unknown.erase(std::unique(unknown.begin(), unknown.end()), unknown.end());
  std::vector<std::string> names;
  for (std::int64_t n : numbers) names.push_back(std::to_string(n));
  for (std::string& id : unknown) names.push_back(std::move(id));
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

// The moved-from handle's pointer becomes null, so only the new handle clears the marks when it
// goes.
PackStarts::Marks::Marks(Marks&& o) noexcept
    : starts_(std::exchange(o.starts_, nullptr)), packs_(std::move(o.packs_)), id_(o.id_) {}

PackStarts::Marks::~Marks() {
  // A default-built or moved-from handle holds no marks.
  if (!starts_) return;
  std::lock_guard g(starts_->mu_);
  for (const std::string& pack : packs_) {
    auto it = starts_->by_pack_.find(pack);
    // A pack named twice in one start has its entry cleared on the first pass, so the second finds
    // nothing.
    if (it == starts_->by_pack_.end()) continue;
    it->second.erase(id_);
    // Empty inner maps are dropped, so by_pack_ lists only packs that a live start still reads.
    if (it->second.empty()) starts_->by_pack_.erase(it);
  }
}

PackStarts::Marks PackStarts::mark(const std::vector<Read>& reads, std::string_view surface,
                                   const std::optional<std::string>& seat) {
  std::vector<std::string> packs;
  packs.reserve(reads.size());
  std::lock_guard g(mu_);
  // Each start gets a fresh id under the lock, so two starts of one pack and seat keep separate
  // entries and one handle's removal leaves the other's in place.
  const std::size_t id = ++next_id_;
  for (const Read& read : reads) {
    by_pack_[read.packId].emplace(id, Starter{std::string(surface), seat, read.subject});
    packs.push_back(read.packId);
  }
  return Marks(this, std::move(packs), id);
}

std::vector<PackStarts::Starter> PackStarts::starters(const std::string& pack_id) const {
  std::lock_guard g(mu_);
  std::vector<Starter> out;
  auto it = by_pack_.find(pack_id);
  if (it == by_pack_.end()) return out;
  // Copies are taken under the lock, so the caller may use them after it is released.
  for (const auto& [id, starter] : it->second) out.push_back(starter);
  return out;
}

bool PackStarts::start_of(std::string_view surface) const {
  std::lock_guard g(mu_);
  for (const auto& [pack, starts] : by_pack_) {
    for (const auto& [id, starter] : starts) {
      if (starter.surface == surface) return true;
    }
  }
  return false;
}

void refuse_if_pack_in_use(db::Connection& conn, const std::string& pack_id, PackChange change,
                           const PackStarts* starts) {
  // A pack that is not downloaded has no questions for any exam to read.
  if (!pack_holds_key(conn, pack_id)) return;
  // Any value other than the centre or personal mode, or no setting at all, returns before a
  // session is read.
  const std::optional<std::string> mode = db::read_setting(conn, db::setting::kMode);
  const bool centre = mode == account::kCentreMode;
  if (!centre && mode != account::kPersonalMode) return;
  const std::string_view surface = centre ? kLearnSurface : kDesktopSurface;

  // A learner's exam always has its seat; one without (written by hand) can
  // be ended by no one here.
  auto stmt = conn.prepare(
      "SELECT seatId, configJson FROM Session WHERE status = 'in_progress' AND surface = ?1 "
      "AND (?1 <> 'learn' OR seatId IS NOT NULL)");
  auto& q = *stmt;
  q.bind(1, std::string(surface));
  std::optional<std::string> subject;
  std::vector<std::optional<std::string>> seats;  // of each exam that uses the pack
  while (q.executeStep()) {
    std::optional<std::string> used = subject_using(q.getColumn(1).getString(), pack_id);
    if (!used) continue;
    // Only the first matching exam's subject is named, but the seat of every matching exam is
    // gathered.
    if (!subject) subject = std::move(used);
    seats.push_back(db::opt_text_column(q, 0));
  }
  // A start under way reads the pack already; it is about to run.
  if (starts) {
    for (PackStarts::Starter& starter : starts->starters(pack_id)) {
      // In centre mode a start without a seat is skipped, as the query skips seatless learner
      // sessions.
      if (starter.surface != surface || (centre && !starter.seatId)) continue;
      if (!subject) subject = std::move(starter.subject);
      seats.push_back(std::move(starter.seatId));
    }
  }
  // No running exam or start of this surface reads the pack, so the change may go ahead.
  if (!subject) return;

  const bool remove = change == PackChange::remove;
  // The personal text names only the subject.
  if (!centre) {
    throw PackInUse(fmt::format("{} is in use by your running exam. {} it once that exam has ended.",
                                *subject, remove ? "Remove" : "Update"));
  }
  // seat_list runs its own query on the same connection.
  throw PackInUse(
      fmt::format("{} is in use by the exams of seats {}. End those exams, or {} it once they have ended.",
                  *subject, seat_list(conn, seats), remove ? "remove" : "update"));
}

bool pack_holds_questions(db::Connection& conn, const std::string& pack_id,
                          const std::vector<std::string>& question_ids) {
  // No key gives false at once; an empty id list with a key gives true.
  if (!pack_holds_key(conn, pack_id)) return false;
  auto stmt = conn.prepare("SELECT 1 FROM Question WHERE id = ?1 AND packId = ?2");
  auto& q = *stmt;
  for (const std::string& id : question_ids) {
    q.reset();
    q.bind(1, id);
    q.bind(2, pack_id);
    // Stops at the first id that is not a question of this pack.
    if (!q.executeStep()) return false;
  }
  return true;
}

}  // namespace vellix::exam
