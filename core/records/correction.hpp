#pragma once
// Corrections of a session that the cloud holds, as the getExamCorrections
// query returns them (read from the parsed reply only; never written).

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "records/json_decl.hpp"

namespace vellix::records {

// One question of the cloud's corrections. Only `id` is required; `question`,
// `options`, `isCorrect` and `examSubject` may be missing but not null. The
// optional members have no default: the array form must hold them (as null).
struct CorrectionDto {
  std::string id;
  std::string question;
  std::vector<std::string> options;  // as the cloud holds them, labels included
  std::optional<std::string> correctAnswer;
  std::optional<std::string> userAnswer;
  bool isCorrect = false;
  std::optional<std::string> explanation;
  std::string examSubject;
  std::optional<std::string> imageUrl;
  std::optional<std::string> questionType;  // "theory" exactly for a typed-answer question
  std::optional<double> score;              // marks of a theory answer, none when not marked
  std::optional<std::string> reason;

  bool operator==(const CorrectionDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record(
        "CorrectionDto", required("id", &CorrectionDto::id),
        with_default("question", &CorrectionDto::question), with_default("options", &CorrectionDto::options),
        optional("correctAnswer", &CorrectionDto::correctAnswer),
        optional("userAnswer", &CorrectionDto::userAnswer),
        with_default("isCorrect", &CorrectionDto::isCorrect),
        optional("explanation", &CorrectionDto::explanation),
        with_default("examSubject", &CorrectionDto::examSubject),
        optional("imageUrl", &CorrectionDto::imageUrl),
        optional("questionType", &CorrectionDto::questionType),
        optional("score", &CorrectionDto::score), optional("reason", &CorrectionDto::reason));
  }
};

// The payload of the getExamCorrections reply.
struct CorrectionsDto {
  std::vector<CorrectionDto> questions;  // in the cloud's order

  bool operator==(const CorrectionsDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("CorrectionsDto", with_default("questions", &CorrectionsDto::questions));
  }
};

// Reads the corrections payload; throws json_form::ReadError when it does not
// read (a question without `id`, a null `question`, a `score` that is not a
// number, ...).
CorrectionsDto read_corrections(const nlohmann::json& payload);

}  // namespace vellix::records
