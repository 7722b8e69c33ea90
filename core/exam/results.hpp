#pragma once
// Results after an exam: one result with its corrections, and the list of
// past results. Both mix two sources: sessions sat on this computer (Session
// rows with their marked result) and exams of the same account sat
// elsewhere (RemoteExam records from check-in), whose corrections are asked
// of the cloud when one is opened, while online and signed in.
//
// Nothing here writes to the store.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/sessions.hpp"
#include "records/correction.hpp"
#include "records/remote_exam.hpp"
#include "records/result.hpp"
#include "records/session_view.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::exam {

// The view of one exam with its corrections.
//   A session of this computer: its live view (an unfinished one has no
//   result), each correction's picture as question_asset_path gives it; no
//   cloud call.
//   Otherwise a remote exam: its totals, and the cloud's corrections when
//   App is online and signed in and the fetch works (correctionsNeedInternet
//   false); none when the cloud answers NOT_FOUND (it has none for that
//   exam: correctionsNeedInternet false); else no corrections and
//   correctionsNeedInternet true, with a failed fetch logged
//   "corrections for {id}: {error}".
// Fails with a store read's error, "Exam not found." (neither kind has the
// id), a stored remote exam's reading error, or the live view's error.
awaitable<records::SessionView> session_result(std::shared_ptr<App> app, std::string id);

// The cloud's corrections as the program's own, in the same order. Pure.
std::vector<records::Correction> corrections_from_cloud(const std::vector<records::CorrectionDto>& questions);

// Past results: the finished sessions of `surface` (and of `seat` and of
// `tenure` when given), newest submission first, at most `limit`;
// sessions whose configuration or result does not read are left out. For the desktop's own
// list (surface "me", no seat) the stored remote exams are merged in: all
// rows sorted by `at` (texts compared byte by byte) newest first, stably, so
// on equal times sessions come before remote exams, then cut to `limit`. A
// limit of 0 or less gives no rows. Fails with a store read's error; a
// remote exam that does not read is logged "remote exam unreadable: {}" and
// left out.
awaitable<std::vector<records::PastResult>> load_past_results(
    std::shared_ptr<App> app, std::optional<std::string> surface, std::optional<std::string> seat,
    std::int64_t limit, std::optional<db::Tenure> tenure = std::nullopt);

// The signed-in account's names, from the setting `me`.
struct LearnerNames {
  std::string username;
  std::string displayName;  // "{firstName} {lastName}" trimmed
};

// The account's names; both empty when no account is stored, it does not
// read, or the read fails. Never fails.
awaitable<LearnerNames> learner_display_name(std::shared_ptr<App> app);

}  // namespace vellix::exam
