#pragma once
// Whether a downloaded question pack is in use by a running exam, so that
// its questions may not be removed or replaced under it.
//
// A running exam reads its questions from its packs whenever it is shown,
// answered or marked: a pack removed or replaced under it leaves it with no
// questions (or other ones), marked over what is left. So a removal or an
// update of a pack is refused while an exam that someone can still end uses
// it:
//   - in centre mode, a learner's running exam ("learn"): the centre can end
//     it (end_learner), and its seat is named;
//   - in personal mode, the desktop's own running exam ("me").
// An exam of the other surface (a desktop exam left running when the
// computer became a centre, a learner's exam left from an earlier centre)
// cannot be reached from this mode and does not hold the pack. Without a
// mode nothing holds it.
//
// A session uses a pack when the pack's id is pack_id_for(exam, subject) for
// one of the subjects of its stored configuration, as opening its questions
// does. A session whose configuration does not read opens no pack.
//
// The checks run inside the writer job that changes the pack (or inside a
// read), so no start or end of an exam falls between the check and the
// change. A start under way holds its packs too (PackStarts), and checks
// the other side in writer jobs of its own: every pack it needs must still
// hold its key and the questions it chose.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace vellix::exam {

// The packs that exam starts under way are reading: a start marks the packs
// it needs before it opens them and keeps the marks until its session is
// stored (or it is refused). A removal or an update of a marked pack is
// refused as if the exam already ran, so no start is refused after it has
// closed the exam it replaces. Thread-safe; the marks live in memory only.
class PackStarts {
 public:
  // One exam start: its surface and seat (none on the desktop), and the
  // subject under which it reads the pack.
  struct Starter {
    std::string surface;
    std::optional<std::string> seatId;
    std::string subject;
  };
  // A pack a start reads, and the subject it reads it for.
  struct Read {
    std::string packId;
    std::string subject;
  };

  // The marks of one start; they come off when it goes.
  class Marks {
   public:
    Marks() = default;
    Marks(Marks&& o) noexcept;
    Marks& operator=(Marks&&) = delete;
    Marks(const Marks&) = delete;
    Marks& operator=(const Marks&) = delete;
    ~Marks();

   private:
    friend class PackStarts;
    Marks(PackStarts* starts, std::vector<std::string> packs, std::size_t id)
        : starts_(starts), packs_(std::move(packs)), id_(id) {}
    PackStarts* starts_ = nullptr;
    std::vector<std::string> packs_;
    std::size_t id_ = 0;
  };

  // Marks the packs of `reads` as read by a start of `surface` on `seat`
  // until the handle goes. The PackStarts must outlive the handle.
  [[nodiscard]] Marks mark(const std::vector<Read>& reads, std::string_view surface,
                           const std::optional<std::string>& seat);
  // The starts that read the pack now, in no particular order.
  std::vector<Starter> starters(const std::string& pack_id) const;
  // Whether a start of `surface` is under way now (holds marks).
  bool start_of(std::string_view surface) const;

 private:
  mutable std::mutex mu_;
  std::size_t next_id_ = 0;
  // pack id -> start id -> who starts
  std::map<std::string, std::map<std::size_t, Starter>> by_pack_;
};

// What is about to happen to a pack's questions.
enum class PackChange { remove, update };

// The refusal of a change to a pack in use; its text says who uses it and
// what to do.
class PackInUse : public Error {
 public:
  using Error::Error;
};

// Throws PackInUse when the pack `pack_id` is downloaded (holds its key) and
// in use by a running exam of
// the surface the stored mode can still end (above), or by a start of that
// surface under way (`starts`, when given). Texts, with the
// subject as the exam's configuration names it:
//   personal: "{Subject} is in use by your running exam. Remove it once that
//              exam has ended." ("Update it once ..." for an update)
//   centre:   "{Subject} is in use by the exams of seats {n, ...}. End those
//              exams, or remove it once they have ended." ("update it" ...),
//              the seats' numbers in ascending order, each once (a seat no
//              longer stored is named by its id, after the numbers).
// Store errors are thrown as they come. Runs on the given connection: the
// writer's inside its job, or a reader's.
void refuse_if_pack_in_use(db::Connection& conn, const std::string& pack_id, PackChange change,
                           const PackStarts* starts = nullptr);

// Whether the pack `pack_id` is stored with a key and holds every question
// of `question_ids` (each a question of that pack).
bool pack_holds_questions(db::Connection& conn, const std::string& pack_id,
                          const std::vector<std::string>& question_ids);

}  // namespace vellix::exam
