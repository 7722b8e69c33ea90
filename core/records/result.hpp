#pragma once
// The marked result of a session: one score line per subject and one
// correction per question. Stored as the session's resultJson and shown
// inside the session view.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_decl.hpp"

namespace vellix::records {

// One subject's line of a result.
struct SubjectScore {
  std::string name;
  std::int64_t right = 0;  // objective questions answered correctly
  std::int64_t total = 0;  // objective questions of the subject
  std::int64_t score = 0;  // out of 100

  bool operator==(const SubjectScore&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("SubjectScore", required("name", &SubjectScore::name),
                  required("right", &SubjectScore::right), required("total", &SubjectScore::total),
                  required("score", &SubjectScore::score));
  }
};

// One question of a marked result, as the candidate reviews it.
struct Correction {
  std::string questionId;
  std::string subject;
  std::string kind;  // "obj" or "theory"
  std::string text;
  std::vector<std::string> options;
  std::optional<std::string> imageUrl;
  std::optional<std::int64_t> answer;  // position of the correct option
  std::optional<std::string> explanation;
  std::optional<std::int64_t> userAnswer;  // position the candidate chose
  std::optional<std::string> typed;        // the candidate's typed answer
  std::string status;                      // "correct", "incorrect", "unanswered", "waiting" or "marked"
  std::optional<double> score;             // marks given to a theory answer
  std::optional<std::string> reason;       // the marker's reason

  bool operator==(const Correction&) const = default;

  // In the array form the first eleven elements (up to `status`) must be
  // there; only `score` and `reason` may be left off.
  static constexpr auto json_record() {
    using namespace json_form;
    return record(
        "Correction", required("questionId", &Correction::questionId),
        required("subject", &Correction::subject), required("kind", &Correction::kind),
        required("text", &Correction::text), required("options", &Correction::options),
        optional_default("imageUrl", &Correction::imageUrl), optional_default("answer", &Correction::answer),
        optional_default("explanation", &Correction::explanation),
        optional_default("userAnswer", &Correction::userAnswer),
        optional_default("typed", &Correction::typed), required("status", &Correction::status),
        optional_default("score", &Correction::score), optional_default("reason", &Correction::reason));
  }
};

// A marked result. Every member is required when reading.
struct ResultView {
  std::vector<SubjectScore> bySubject;
  std::int64_t total = 0;  // sum of the subject scores
  std::int64_t outOf = 0;  // 100 per subject
  std::int64_t correct = 0;
  std::int64_t wrong = 0;
  std::int64_t unanswered = 0;
  std::int64_t theoryPending = 0;  // theory answers waiting for marks
  std::vector<Correction> corrections;

  bool operator==(const ResultView&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("ResultView", required("bySubject", &ResultView::bySubject),
                  required("total", &ResultView::total), required("outOf", &ResultView::outOf),
                  required("correct", &ResultView::correct), required("wrong", &ResultView::wrong),
                  required("unanswered", &ResultView::unanswered),
                  required("theoryPending", &ResultView::theoryPending),
                  required("corrections", &ResultView::corrections));
  }
};

// The compact text stored as a session's resultJson.
std::string result_text(const ResultView& result);

// Reads a resultJson text; throws json_form::ReadError when it does not read.
ResultView read_result(std::string_view text);

// The stored result of a session: none when the column is NULL or does not
// read as a result (the reading error is dropped).
std::optional<ResultView> stored_result(const std::optional<std::string>& resultJson);

}  // namespace vellix::records
