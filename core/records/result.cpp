/*
 * Writes and reads a session's resultJson through json_form. stored_result turns a NULL column or
 * unreadable text into none instead of throwing.
 */
#include "records/result.hpp"

#include "records/json_form.hpp"

namespace vellix::records {

std::string result_text(const ResultView& result) { return json_form::to_text(result); }

ResultView read_result(std::string_view text) { return json_form::from_text<ResultView>(text); }

std::optional<ResultView> stored_result(const std::optional<std::string>& resultJson) {
  if (!resultJson) return std::nullopt;
  return json_form::try_from_text<ResultView>(*resultJson);
}

}  // namespace vellix::records
