#pragma once
// What the exam screens read: one question as a candidate sees it while
// sitting the exam, and the catalogue of what can be sat on this computer.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json_decl.hpp"

namespace vellix::records {

// A question without its answer or explanation. The desktop question
// command and the learner question route both answer it.
struct QuestionView {
  std::string id;
  std::string subject;
  std::string kind;  // "obj" or "theory"
  std::string text;
  std::vector<std::string> options;     // empty for a theory question without options
  std::optional<std::string> imageUrl;  // for this front end; null without a picture

  bool operator==(const QuestionView&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("QuestionView", required("id", &QuestionView::id),
                  required("subject", &QuestionView::subject), required("kind", &QuestionView::kind),
                  required("text", &QuestionView::text), required("options", &QuestionView::options),
                  optional("imageUrl", &QuestionView::imageUrl));
  }
};

// The start screen's catalogue: by exam kind text ("jamb", "waec", "ai"),
// the subjects of the downloaded packs (ascending) and the paper years they
// cover (decimal texts, descending), and the year of the predicted papers.
struct ExamCatalogue {
  std::map<std::string, std::vector<std::string>> subjects;
  std::map<std::string, std::vector<std::string>> years;
  std::string aiExamYear = "2027";

  bool operator==(const ExamCatalogue&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("ExamCatalogue", required("subjects", &ExamCatalogue::subjects),
                  required("years", &ExamCatalogue::years),
                  required("aiExamYear", &ExamCatalogue::aiExamYear));
  }
};

}  // namespace vellix::records
