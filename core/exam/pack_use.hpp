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
// change. The start of an exam checks the other side in its own insert:
// every pack it needs must still hold its key.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/connection.hpp"

namespace vellix::exam {

// What is about to happen to a pack's questions.
enum class PackChange { remove, update };

// The refusal of a change to a pack in use; its text says who uses it and
// what to do.
class PackInUse : public Error {
 public:
  using Error::Error;
};

// Throws PackInUse when the pack `pack_id` is in use by a running exam of
// the surface the stored mode can still end (above). Texts, with the
// subject as the exam's configuration names it:
//   personal: "{Subject} is in use by your running exam. Remove it once that
//              exam has ended." ("Update it once ..." for an update)
//   centre:   "{Subject} is in use by the exams of seats {n, ...}. End those
//              exams, or remove it once they have ended." ("update it" ...),
//              the seats' numbers in ascending order, each once (a seat no
//              longer stored is named by its id, after the numbers).
// Store errors are thrown as they come. Runs on the given connection: the
// writer's inside its job, or a reader's.
void refuse_if_pack_in_use(db::Connection& conn, const std::string& pack_id, PackChange change);

// Whether the pack `pack_id` is stored with a key (downloaded).
bool pack_holds_key(db::Connection& conn, const std::string& pack_id);

}  // namespace vellix::exam
