#pragma once
// A session as both front ends receive it, and the JSON text columns of a
// Session row that hold its configuration, question list and answers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema.hpp"
#include "records/exam_config.hpp"
#include "records/json_decl.hpp"
#include "records/result.hpp"

namespace vellix::records {

// Question id to the chosen option's position (0 is option A).
using Answers = std::map<std::string, std::int64_t>;
// Question id to the typed answer of a theory question.
using TypedAnswers = std::map<std::string, std::string>;

// One entry of a session's question list.
struct QuestionRef {
  std::string id;
  std::string subject;
  std::string kind;  // "obj" or "theory"

  bool operator==(const QuestionRef&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("QuestionRef", required("id", &QuestionRef::id), required("subject", &QuestionRef::subject),
                  required("kind", &QuestionRef::kind));
  }
};

// A session as the desktop window and the learner web application show it.
// The learner replies and the desktop results use the same text: write it
// with session_view_text (or json_form::to_text), never through a generic
// value, which would sort its members.
struct SessionView {
  std::string id;
  ExamConfig config;
  std::vector<QuestionRef> questions;
  Answers answers;
  TypedAnswers typed;
  std::int64_t current = 0;
  std::string startedAt;
  std::int64_t durationSec = 0;
  double remainingSec = 0;  // 0 when the session is not in progress
  std::string status;       // "in_progress", "submitted" or "auto_submitted"
  std::optional<std::string> submittedAt;
  std::optional<ResultView> result;
  std::string displayName;  // empty when the session has none
  std::string username;     // empty when the session has none
  std::optional<std::string> seatId;
  bool correctionsNeedInternet = false;
  // Whether any question's text or option holds a formula, so a page can
  // fetch what draws formulas before the first one shows.
  bool hasFormula = false;
  // The exam's own time used, in seconds, at most durationSec: what its
  // clock counted (it stops while the program is closed), not the time
  // from its start to its submission. For a result sat elsewhere, its
  // minutes × 60.
  double timeUsedSec = 0;
  // Whether durationSec is the time the exam allowed; false for a result
  // sat elsewhere, whose durationSec is only its time used.
  bool timeAllowedKnown = true;

  bool operator==(const SessionView&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record(
        "SessionView", required("id", &SessionView::id), required("config", &SessionView::config),
        required("questions", &SessionView::questions), required("answers", &SessionView::answers),
        required("typed", &SessionView::typed), required("current", &SessionView::current),
        required("startedAt", &SessionView::startedAt), required("durationSec", &SessionView::durationSec),
        required("remainingSec", &SessionView::remainingSec), required("status", &SessionView::status),
        optional("submittedAt", &SessionView::submittedAt), optional("result", &SessionView::result),
        required("displayName", &SessionView::displayName), required("username", &SessionView::username),
        optional("seatId", &SessionView::seatId),
        required("correctionsNeedInternet", &SessionView::correctionsNeedInternet),
        with_default("hasFormula", &SessionView::hasFormula),
        with_default("timeUsedSec", &SessionView::timeUsedSec),
        with_default("timeAllowedKnown", &SessionView::timeAllowedKnown));
  }
};

// Compact text of the view; answers and typed answers in ascending order of
// their question ids.
std::string session_view_text(const SessionView& view);

// The `examInProgress` value of the status snapshot: the view, or null.
std::string session_view_text(const std::optional<SessionView>& view);

// ---- the JSON text columns of a Session row ----------------------------------
//
// The readers that throw raise json_form::ReadError; the caller decides what a
// column that does not read means for its operation.

// configJson. Throws when it does not read.
ExamConfig read_config(std::string_view configJson);
ExamConfig session_config(const db::Session& row);

// questionIdsJson: the question ids in exam order. Throws when it does not read.
std::vector<std::string> read_question_ids(std::string_view questionIdsJson);
std::vector<std::string> session_question_ids(const db::Session& row);

// answersJson and typedJson. Never fail: text that is empty or does not read
// as such an object ("", "[]", a value of the wrong type) gives an empty map,
// so the session stays usable.
Answers parse_answers(std::string_view answersJson);
TypedAnswers parse_typed(std::string_view typedJson);

// The column texts of the two maps, in ascending order of question ids.
std::string answers_text(const Answers& answers);
std::string typed_text(const TypedAnswers& typed);

// The text of a question list, as stored at session start.
std::string question_ids_text(const std::vector<std::string>& ids);

}  // namespace vellix::records
