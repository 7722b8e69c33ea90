/*
 * Reads a getExamCorrections payload into CorrectionsDto by its declared JSON form; reading errors
 * propagate uncaught.
 */
#include "records/correction.hpp"

#include "records/json_form.hpp"

namespace vellix::records {

CorrectionsDto read_corrections(const nlohmann::json& payload) {
  return json_form::from_value<CorrectionsDto>(payload);
}

}  // namespace vellix::records
