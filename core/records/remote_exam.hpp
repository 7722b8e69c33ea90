#pragma once
// Exams of the account written elsewhere (on the website or another
// computer), as check-in brings them, and the rows of the past-results list
// that mixes them with the finished sessions of this computer.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema.hpp"
#include "records/exam_config.hpp"
#include "records/json_decl.hpp"
#include "records/result.hpp"
#include "records/session_view.hpp"

namespace vellix::records {

// One subject line of a remote exam or a past-result row. Unlike
// SubjectScore, `score` comes second.
struct PastSubject {
  std::string name;
  std::int64_t score = 0;
  std::int64_t right = 0;  // objective questions answered correctly
  std::int64_t total = 0;  // objective questions

  bool operator==(const PastSubject&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("PastSubject", required("name", &PastSubject::name), required("score", &PastSubject::score),
                  required("right", &PastSubject::right), required("total", &PastSubject::total));
  }
};

// An exam written elsewhere, as the cloud sends it; stored (written back in
// this form) as the json column of a RemoteExam row.
struct RemoteExam {
  std::string id;
  std::string at;  // as the cloud gives it; orders the past-results list
  ExamKind exam = ExamKind::jamb;
  std::optional<std::string> year;
  std::vector<PastSubject> subjects;
  std::int64_t total = 0;
  std::int64_t outOf = 0;
  std::int64_t minutes = 0;
  std::int64_t correct = 0;
  std::int64_t wrong = 0;
  std::int64_t unanswered = 0;
  std::int64_t theoryPending = 0;
  std::string origin;  // passed through as the cloud names it

  bool operator==(const RemoteExam&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("RemoteExam", required("id", &RemoteExam::id), required("at", &RemoteExam::at),
                  required("exam", &RemoteExam::exam), optional_default("year", &RemoteExam::year),
                  required("subjects", &RemoteExam::subjects), required("total", &RemoteExam::total),
                  required("outOf", &RemoteExam::outOf), required("minutes", &RemoteExam::minutes),
                  required("correct", &RemoteExam::correct), required("wrong", &RemoteExam::wrong),
                  required("unanswered", &RemoteExam::unanswered),
                  required("theoryPending", &RemoteExam::theoryPending),
                  required("origin", &RemoteExam::origin));
  }
};

// One row of the past-results list (written only).
struct PastResult {
  std::string id;
  std::string at;
  ExamKind exam = ExamKind::jamb;
  std::optional<std::string> year;
  std::vector<PastSubject> subjects;
  std::int64_t total = 0;
  std::int64_t outOf = 0;
  std::int64_t minutes = 0;
  std::string username;
  std::string displayName;
  std::optional<std::string> seatId;
  bool uploaded = false;  // always true for a remote exam
  std::int64_t theoryPending = 0;
  std::string origin;  // "here" for a session of this computer
  // The seat's owner era the exam was sat in (0 for the desktop's own and
  // remote exams): with seatId, whose exam it is (see db::Tenure).
  std::int64_t ownerEra = 0;

  bool operator==(const PastResult&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record(
        "PastResult", required("id", &PastResult::id), required("at", &PastResult::at),
        required("exam", &PastResult::exam), optional("year", &PastResult::year),
        required("subjects", &PastResult::subjects), required("total", &PastResult::total),
        required("outOf", &PastResult::outOf), required("minutes", &PastResult::minutes),
        required("username", &PastResult::username), required("displayName", &PastResult::displayName),
        optional("seatId", &PastResult::seatId), required("uploaded", &PastResult::uploaded),
        required("theoryPending", &PastResult::theoryPending), required("origin", &PastResult::origin),
        required("ownerEra", &PastResult::ownerEra));
  }
};

// ---- forms ---------------------------------------------------------------------

// The stored json column of a RemoteExam row. Throws json_form::ReadError.
RemoteExam read_remote_exam(std::string_view text);

// The `otherResults` list of a check-in reply. The value must be an array;
// the first element that does not read fails the whole list (ReadError).
std::vector<RemoteExam> read_remote_exams(const nlohmann::json& value);

// The text stored for a remote exam: all thirteen members, year null when
// absent.
std::string remote_exam_text(const RemoteExam& exam);

// The past-results list as one JSON array ("[]" when empty).
std::string past_results_text(const std::vector<PastResult>& rows);

// ---- building rows and views ---------------------------------------------------

PastSubject past_subject_of(const SubjectScore& line);
SubjectScore subject_score_of(const PastSubject& line);

// Minutes shown for the seconds a session used: rounded to the nearest whole
// minute (halves away from zero), at least 1. Values beyond the integer range
// (an infinity) give the largest integer.
std::int64_t minutes_used(double timeUsedSec);

// The past-result row of a finished session of this computer, or none when
// its configJson does not read or its resultJson is NULL or does not read.
std::optional<PastResult> past_result_from_session(const db::Session& row);

// The past-result row of a remote exam, under the account's names.
PastResult past_result_from_remote(const RemoteExam& exam, std::string_view username,
                                   std::string_view displayName);

// The marked result carried by a remote exam, with the given corrections.
ResultView remote_exam_result(const RemoteExam& exam, std::vector<Correction> corrections);

// The view of a remote exam. `corrections` are the ones fetched from the
// cloud, or none when they could not be fetched (the view then says that
// they need the internet and holds an empty list).
SessionView remote_exam_view(const RemoteExam& exam, std::string_view username, std::string_view displayName,
                             std::optional<std::vector<Correction>> corrections);

}  // namespace vellix::records
