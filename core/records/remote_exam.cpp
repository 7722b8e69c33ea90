/*
 * Converts an exam written elsewhere, as the cloud sends it, and a finished session of this
 * computer into the shapes the front ends show: past-result rows, marked results and session
 * views. Text goes in and out through json_form. The builders mostly copy fields, turning cloud
 * minutes into clamped seconds or a session's seconds into rounded minutes.
 * past_result_from_session gives nothing when either of its JSON columns fails to read, while the
 * remote builders cannot fail. remote_exam_view gets its result from remote_exam_result, which
 * maps each PastSubject back to a SubjectScore.
 */
#include "records/remote_exam.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "records/json_form.hpp"

namespace vellix::records {

namespace {

// minutes × 60, held within the integer range: the minutes come from the
// cloud and may be anything.
std::int64_t minutes_to_seconds(std::int64_t minutes) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // kMax / 60 is 153722867280912930, the largest count whose product fits, so larger minutes
  // saturate instead of overflowing signed arithmetic.
  if (minutes > kMax / 60) return kMax;
  // kMin / 60 truncates toward zero to -153722867280912930, whose product -9223372036854775800
  // still fits; anything lower saturates to kMin.
  if (minutes < kMin / 60) return kMin;
  return minutes * 60;
}

}  // namespace

RemoteExam read_remote_exam(std::string_view text) { return json_form::from_text<RemoteExam>(text); }

std::vector<RemoteExam> read_remote_exams(const nlohmann::json& value) {
  return json_form::from_value<std::vector<RemoteExam>>(value);
}

std::string remote_exam_text(const RemoteExam& exam) { return json_form::to_text(exam); }

std::string past_results_text(const std::vector<PastResult>& rows) { return json_form::to_text(rows); }

PastSubject past_subject_of(const SubjectScore& line) {
  // Positional initialisation: PastSubject is ordered name, score, right, total, so swapping these
  // arguments would silently put counts where the score goes.
  return PastSubject{line.name, line.score, line.right, line.total};
}

SubjectScore subject_score_of(const PastSubject& line) {
  // SubjectScore is ordered name, right, total, score, the reverse placement of score from
  // past_subject_of.
  return SubjectScore{line.name, line.right, line.total, line.score};
}

std::int64_t minutes_used(double timeUsedSec) {
  // std::round takes halves away from zero: 90 s gives 1.5 and then 2, 89 s gives 1, and 29 s
  // gives 0, which the next check raises to 1.
  double minutes = std::round(timeUsedSec / 60.0);
  // Not-a-number and anything below one minute count as one.
  if (!(minutes >= 1.0)) return 1;
  // 2^63 is the first double past the range.
  if (minutes >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // By here minutes is finite and within [1, 2^63), so the conversion is defined.
  return static_cast<std::int64_t>(minutes);
}

std::optional<PastResult> past_result_from_session(const db::Session& row) {
  // Either column failing to read drops the whole row, so the past-results list skips it instead
  // of throwing.
  auto config = json_form::try_from_text<ExamConfig>(row.configJson);
  if (!config) return std::nullopt;
  auto result = stored_result(row.resultJson);
  if (!result) return std::nullopt;

  PastResult out;
  out.id = row.id;
  // A session never submitted is dated by its start.
  out.at = row.submittedAt.value_or(row.startedAt);
  out.exam = config->exam;
  out.year = config->year;
  out.subjects.reserve(result->bySubject.size());
  for (const auto& line : result->bySubject) out.subjects.push_back(past_subject_of(line));
  out.total = result->total;
  out.outOf = result->outOf;
  // For example, 1830 s is 30.5 minutes, which rounds to 31.
  out.minutes = minutes_used(row.timeUsedSec);
  out.username = row.username.value_or("");
  out.displayName = row.displayName.value_or("");
  out.seatId = row.seatId;
  out.uploaded = row.uploadedAt.has_value();
  out.theoryPending = result->theoryPending;
  // Remote rows carry the cloud's origin instead, so "here" tells this computer's sessions apart.
  out.origin = "here";
  out.ownerEra = row.ownerEra;
  return out;
}

PastResult past_result_from_remote(const RemoteExam& exam, std::string_view username,
                                   std::string_view displayName) {
  PastResult out;
  out.id = exam.id;
  out.at = exam.at;
  out.exam = exam.exam;
  out.year = exam.year;
  out.subjects = exam.subjects;
  out.total = exam.total;
  out.outOf = exam.outOf;
  out.minutes = exam.minutes;
  out.username = std::string(username);
  out.displayName = std::string(displayName);
  // A remote exam has no seat here, and ownerEra stays at its default 0.
  out.seatId = std::nullopt;
  out.uploaded = true;
  out.theoryPending = exam.theoryPending;
  out.origin = exam.origin;
  return out;
}

ResultView remote_exam_result(const RemoteExam& exam, std::vector<Correction> corrections) {
  ResultView out;
  out.bySubject.reserve(exam.subjects.size());
  for (const auto& line : exam.subjects) out.bySubject.push_back(subject_score_of(line));
  out.total = exam.total;
  out.outOf = exam.outOf;
  out.correct = exam.correct;
  out.wrong = exam.wrong;
  out.unanswered = exam.unanswered;
  out.theoryPending = exam.theoryPending;
  out.corrections = std::move(corrections);
  return out;
}

SessionView remote_exam_view(const RemoteExam& exam, std::string_view username, std::string_view displayName,
                             std::optional<std::vector<Correction>> corrections) {
  SessionView view;
  view.id = exam.id;
  view.config.surface = "me";
  view.config.exam = exam.exam;
  view.config.subjects.reserve(exam.subjects.size());
  for (const auto& line : exam.subjects) view.config.subjects.push_back(line.name);
  view.config.year = exam.year;
  // Derived from theoryPending alone, so an exam whose theory answers are all marked shows
  // withTheory false.
  view.config.withTheory = exam.theoryPending > 0;
  view.current = 0;
  view.startedAt = exam.at;
  view.durationSec = minutes_to_seconds(exam.minutes);
  // The cloud keeps the minutes used, not the minutes allowed.
  view.timeUsedSec = static_cast<double>(std::max<std::int64_t>(view.durationSec, 0));
  // durationSec here is the time used, not the time allowed.
  view.timeAllowedKnown = false;
  view.remainingSec = 0;
  view.status = "submitted";
  view.submittedAt = exam.at;
  // True exactly when no corrections were passed, and the result then holds an empty list.
  view.correctionsNeedInternet = !corrections.has_value();
  view.result = remote_exam_result(exam, corrections ? std::move(*corrections) : std::vector<Correction>{});
  view.displayName = std::string(displayName);
  view.username = std::string(username);
  view.seatId = std::nullopt;
  return view;
}

}  // namespace vellix::records
