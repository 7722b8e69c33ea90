/*
 * Builds what a finished exam shows. corrections_from_cloud turns the cloud's per-question
 * corrections into records::Correction. session_result serves a local Session row through
 * session_status, or else a remote exam stored as text, asking the cloud for its corrections when
 * online and signed in. load_past_results lists finished sessions and, for the desktop's own list,
 * remote exams too, newest first and cut to the limit. learner_display_name supplies the account's
 * names to both remote paths.
 */
#include "exam/results.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/device.hpp"
#include "cloud/operations.hpp"
#include "db/packs.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "exam/open_pack.hpp"
#include "exam/session.hpp"
#include "records/account.hpp"
#include "state/app.hpp"

namespace vellix::exam {

namespace {

constexpr std::string_view kTarget = "vellix_core::exam";
// The cloud's code for an exam it holds no corrections for.
constexpr std::string_view kNoCorrections = "NOT_FOUND";

// Text that is only Unicode white space counts as blank.
bool blank(std::string_view text) { return trim_unicode(text).empty(); }

// The text when it is not blank, else none.
std::optional<std::string> unless_blank(const std::optional<std::string>& text) {
  if (!text || blank(*text)) return std::nullopt;
  return text;
}

}  // namespace

std::vector<records::Correction> corrections_from_cloud(
    const std::vector<records::CorrectionDto>& questions) {
  std::vector<records::Correction> out;
  out.reserve(questions.size());
  for (const auto& dto : questions) {
    // A missing question type, or any value other than "theory", is marked as objective.
    const bool theory = dto.questionType && *dto.questionType == "theory";
    const std::string given = dto.userAnswer.value_or("");
    // A missing, empty or white-space answer counts as unanswered.
    const bool answered = !blank(given);

    records::Correction c;
    c.questionId = dto.id;
    c.subject = dto.examSubject;
    c.kind = theory ? "theory" : "obj";
    c.text = dto.question;
    c.options.reserve(dto.options.size());
    for (const auto& option : dto.options) c.options.push_back(strip_option_label(option));
    c.imageUrl = unless_blank(dto.imageUrl);
    if (theory) {
      // For theory the correct answer's text serves as the explanation, falling back to the
      // explanation field; the typed text is kept even when blank.
      c.explanation = unless_blank(dto.correctAnswer);
      if (!c.explanation) c.explanation = unless_blank(dto.explanation);
      c.typed = given;
    } else {
      // " C" gives 2; "c" gives none.
      if (dto.correctAnswer) c.answer = answer_letter_index(*dto.correctAnswer);
      c.explanation = unless_blank(dto.explanation);
      if (answered) c.userAnswer = answer_letter_index(given);
    }
    // Unanswered wins over everything; objective goes by isCorrect; theory with a score is
    // "correct" or "marked"; theory without one is "waiting".
    if (!answered) {
      c.status = "unanswered";
    } else if (!theory) {
      c.status = dto.isCorrect ? "correct" : "incorrect";
    } else if (dto.score) {
      c.status = dto.isCorrect ? "correct" : "marked";
    } else {
      c.status = "waiting";
    }
    // The score is copied for both kinds.
    c.score = dto.score;
    c.reason = unless_blank(dto.reason);
    out.push_back(std::move(c));
  }
  return out;
}

awaitable<LearnerNames> learner_display_name(std::shared_ptr<App> app) {
  std::optional<records::Me> me;
  try {
    me = co_await db::get_json_setting<records::Me>(app->db, db::setting::kMe);
  } catch (const std::exception&) {
    // An unreadable account shows no names.
  }
  // No stored account, or one that did not read, gives empty names.
  if (!me) co_return LearnerNames{};
  co_return LearnerNames{me->username, cloud::student_full_name(*me)};
}

awaitable<records::SessionView> session_result(std::shared_ptr<App> app, std::string id) {
  std::optional<db::Session> row = co_await db::get_session(app->db, id);
  // A local Session row takes precedence; stored remote exams are read only when no row has that
  // id.
  if (row) {
    records::SessionView view = co_await session_status(app, std::move(*row));
    if (view.result) {
      // Only local results have their picture addresses rewritten here.
      for (auto& c : view.result->corrections) c.imageUrl = question_asset_path(*app, c.imageUrl);
    }
    co_return view;
  }

  std::optional<std::string> text = co_await db::get_remote_exam(app->db, id);
  if (!text) throw Error("Exam not found.");
  records::RemoteExam exam = records::read_remote_exam(*text);
  LearnerNames names = co_await learner_display_name(app);

  std::optional<std::vector<records::Correction>> corrections;
  // Offline or signed out, corrections stay none; a NOT_FOUND refusal instead gives an empty list,
  // so the two reach remote_exam_view as different values.
  if (app->online.load() && app->is_signed_in()) {
    try {
      cloud::CloudClient client = co_await cloud_client(app);
      records::CorrectionsDto dto = co_await cloud::exam_corrections(std::move(client), exam.id);
      corrections = corrections_from_cloud(dto.questions);
    } catch (const Error& e) {
      // Vellix was asked and has none for this exam: that is the answer, not
      // a failure to ask.
      const auto* refused = e.find<cloud::CloudError>();
      if (refused && refused->code() == kNoCorrections) {
        corrections.emplace();
      } else {
        // Any other failure is logged, and the view is still returned, without corrections.
        log::warn(kTarget, "corrections for {}: {}", exam.id, e.what());
      }
    } catch (const std::exception& e) {
      log::warn(kTarget, "corrections for {}: {}", exam.id, e.what());
    }
  }
  co_return records::remote_exam_view(exam, names.username, names.displayName, std::move(corrections));
}

awaitable<std::vector<records::PastResult>> load_past_results(std::shared_ptr<App> app,
                                                              std::optional<std::string> surface,
                                                              std::optional<std::string> seat,
                                                              std::int64_t limit,
                                                              std::optional<db::Tenure> tenure) {
  std::vector<records::PastResult> rows;
  // SQLite reads a negative limit as none at all.
  if (limit <= 0) co_return rows;
  // Only the desktop surface with no seat also lists remote exams.
  const bool desktop_list = surface && *surface == kDesktopSurface && !seat;

  std::vector<db::Session> sessions =
      co_await db::finished_sessions(app->db, surface, seat, limit, std::move(tenure));
  rows.reserve(sessions.size());
  for (const auto& s : sessions) {
    if (auto row = records::past_result_from_session(s)) rows.push_back(std::move(*row));
  }
  if (!desktop_list) co_return rows;

  LearnerNames names = co_await learner_display_name(app);
  // Up to limit remote exams are read as well, so the merged list may hold twice the limit before
  // it is cut.
  std::vector<std::string> texts = co_await db::remote_exams(app->db, limit);
  for (const auto& text : texts) {
    try {
      rows.push_back(records::past_result_from_remote(records::read_remote_exam(text), names.username,
                                                      names.displayName));
    } catch (const std::exception& e) {
      // One unreadable remote exam is skipped; the rest are still listed.
      log::warn(kTarget, "remote exam unreadable: {}", e.what());
    }
  }
  // std::string compares its bytes as unsigned values, a prefix first.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const records::PastResult& a, const records::PastResult& b) { return a.at > b.at; });
  // The stable sort keeps local sessions ahead of remote ones when their times are equal; then,
  // with limit 20, twenty sessions and twenty remote exams give forty rows, of which the newest
  // twenty are kept.
  if (rows.size() > static_cast<std::size_t>(limit)) rows.resize(static_cast<std::size_t>(limit));
  co_return rows;
}

}  // namespace vellix::exam
