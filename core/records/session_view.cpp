/*
 * Thin wrappers over json_form for a session's view and the JSON text columns of its row. Config
 * and question-id readers throw ReadError on bad text, while answers and typed answers fall back
 * to empty maps.
 */
#include "records/session_view.hpp"

#include "records/json_form.hpp"

namespace vellix::records {

std::string session_view_text(const SessionView& view) { return json_form::to_text(view); }

std::string session_view_text(const std::optional<SessionView>& view) { return json_form::to_text(view); }

ExamConfig read_config(std::string_view configJson) { return json_form::from_text<ExamConfig>(configJson); }

// Reads the row's configJson through read_config, so it throws the same way.
ExamConfig session_config(const db::Session& row) { return read_config(row.configJson); }

std::vector<std::string> read_question_ids(std::string_view questionIdsJson) {
  return json_form::from_text<std::vector<std::string>>(questionIdsJson);
}

std::vector<std::string> session_question_ids(const db::Session& row) {
  return read_question_ids(row.questionIdsJson);
}

Answers parse_answers(std::string_view answersJson) {
  // value_or turns any reading failure into an empty map, so a damaged column loses its saved
  // answers rather than blocking the session.
  return json_form::try_from_text<Answers>(answersJson).value_or(Answers{});
}

TypedAnswers parse_typed(std::string_view typedJson) {
  return json_form::try_from_text<TypedAnswers>(typedJson).value_or(TypedAnswers{});
}

std::string answers_text(const Answers& answers) { return json_form::to_text(answers); }

std::string typed_text(const TypedAnswers& typed) { return json_form::to_text(typed); }

std::string question_ids_text(const std::vector<std::string>& ids) { return json_form::to_text(ids); }

}  // namespace vellix::records
