#include "exam/pack_use.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "account/status.hpp"
#include "db/settings.hpp"
#include "exam/open_pack.hpp"
#include "exam/session.hpp"
#include "records/json_form.hpp"
#include "records/session_view.hpp"

namespace vellix::exam {

namespace {

struct RunningUse {
  std::optional<std::string> seatId;
};

// The subject under which `configJson` opens `pack_id`, or none.
std::optional<std::string> subject_using(std::string_view configJson, const std::string& pack_id) {
  std::optional<records::ExamConfig> config = json_form::try_from_text<records::ExamConfig>(configJson);
  if (!config) return std::nullopt;
  for (const std::string& subject : config->subjects) {
    if (pack_id_for(config->exam, subject) == pack_id) return subject;
  }
  return std::nullopt;
}

// "3, 7, 12": the seats' numbers, ascending, each once; seats no longer
// stored by their ids, after them.
std::string seat_list(db::Connection& conn, const std::vector<RunningUse>& uses) {
  std::vector<std::int64_t> numbers;
  std::vector<std::string> unknown;
  auto stmt = conn.prepare("SELECT number FROM Seat WHERE id = ?1");
  for (const RunningUse& use : uses) {
    if (!use.seatId) continue;
    auto& q = *stmt;
    q.reset();
    q.bind(1, *use.seatId);
    if (q.executeStep()) {
      numbers.push_back(q.getColumn(0).getInt64());
    } else {
      unknown.push_back(*use.seatId);
    }
  }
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

void refuse_if_pack_in_use(db::Connection& conn, const std::string& pack_id, PackChange change) {
  const std::optional<std::string> mode = db::read_setting(conn, db::setting::kMode);
  const bool centre = mode == account::kCentreMode;
  if (!centre && mode != account::kPersonalMode) return;

  // A learner's exam always has its seat; one without (written by hand) can
  // be ended by no one here.
  auto stmt = conn.prepare(
      "SELECT seatId, configJson FROM Session WHERE status = 'in_progress' AND surface = ?1 "
      "AND (?1 <> 'learn' OR seatId IS NOT NULL)");
  auto& q = *stmt;
  q.bind(1, centre ? kLearnSurface : kDesktopSurface);
  std::optional<std::string> subject;
  std::vector<RunningUse> uses;
  while (q.executeStep()) {
    std::optional<std::string> used = subject_using(q.getColumn(1).getString(), pack_id);
    if (!used) continue;
    if (!subject) subject = std::move(used);
    RunningUse use;
    if (!q.getColumn(0).isNull()) use.seatId = q.getColumn(0).getString();
    uses.push_back(std::move(use));
  }
  if (!subject) return;

  const bool remove = change == PackChange::remove;
  if (!centre) {
    throw PackInUse(fmt::format("{} is in use by your running exam. {} it once that exam has ended.",
                                *subject, remove ? "Remove" : "Update"));
  }
  std::string seats = seat_list(conn, uses);
  throw PackInUse(
      fmt::format("{} is in use by the exams of seats {}. End those exams, or {} it once they have ended.",
                  *subject, seats, remove ? "remove" : "update"));
}

bool pack_holds_key(db::Connection& conn, const std::string& pack_id) {
  auto stmt = conn.prepare("SELECT keySealed IS NOT NULL FROM Pack WHERE id = ?1");
  auto& q = *stmt;
  q.bind(1, pack_id);
  return q.executeStep() && q.getColumn(0).getInt() != 0;
}

}  // namespace vellix::exam
