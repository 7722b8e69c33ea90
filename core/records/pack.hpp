#pragma once
// Question packs: the cloud's pack (PackDto with one PackQuestionDto per
// question), the sealed part of a stored question (Body) and the line of the
// desktop pack list (PackRow).
//
//   from_value<PackDto>(payload)       the desktopPack reply
//   to_text(body), from_text<Body>(t)  the text sealed into Question.body
//   to_text(rows)                      the pack list for the desktop

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema.hpp"
#include "records/exam_config.hpp"
#include "records/json_decl.hpp"

namespace vellix::records {

// One question of a downloaded pack, as the cloud sends it.
struct PackQuestionDto {
  std::string id;
  std::string question;
  std::vector<std::string> options;
  std::optional<std::string> answer;  // the correct option's letter, as given
  std::optional<std::string> explanation;
  std::string examType;
  std::string examSubject;
  std::string examYear;
  std::string questionType;  // "theory" for a typed-answer question
  std::optional<std::string> imageUrl;
  bool isAI = false;

  bool operator==(const PackQuestionDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("PackQuestionDto", required("id", &PackQuestionDto::id),
                  required("question", &PackQuestionDto::question),
                  with_default("options", &PackQuestionDto::options),
                  optional("answer", &PackQuestionDto::answer),
                  optional("explanation", &PackQuestionDto::explanation),
                  required("examType", &PackQuestionDto::examType),
                  required("examSubject", &PackQuestionDto::examSubject),
                  required("examYear", &PackQuestionDto::examYear),
                  required("questionType", &PackQuestionDto::questionType),
                  optional("imageUrl", &PackQuestionDto::imageUrl), with_default("isAI", &PackQuestionDto::isAI));
  }
};

// The reply of desktopPack (read from a parsed value only).
struct PackDto {
  std::string packId;
  std::string exam;  // the exam kind as text; checked by the download
  std::string subject;
  std::string version;
  std::string years;  // one display text
  std::vector<PackQuestionDto> questions;

  bool operator==(const PackDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("PackDto", required("packId", &PackDto::packId), required("exam", &PackDto::exam),
                  required("subject", &PackDto::subject), required("version", &PackDto::version),
                  required("years", &PackDto::years), required("questions", &PackDto::questions));
  }
};

// The sealed part of a stored question. Written with every member, absent
// ones as null; the picture member is spelled image_url.
struct Body {
  std::string question;
  std::vector<std::string> options;  // cleaned of their labels
  std::optional<std::string> answer;
  std::optional<std::string> explanation;
  std::optional<std::string> image_url;

  bool operator==(const Body&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("Body", required("question", &Body::question), required("options", &Body::options),
                  optional("answer", &Body::answer), optional("explanation", &Body::explanation),
                  optional("image_url", &Body::image_url));
  }
};

// "theory" when the cloud's questionType is exactly "theory", else "obj".
std::string question_kind(std::string_view questionType);

// The picture address to keep: the URL as given (untrimmed) unless it is
// missing or blank (nothing but white space).
std::optional<std::string> picture_url(const std::optional<std::string>& imageUrl);

// The body of a downloaded question: the text, each option passed through
// `clean_option` (the option-label rule), answer and explanation unchanged,
// and picture_url of its imageUrl.
Body body_from_question(const PackQuestionDto& q, const std::function<std::string(std::string_view)>& clean_option);

// The Question row of a downloaded question: id, packId, subject
// (examSubject), examType, examYear, kind (question_kind), isAi, the sealed
// body as given, imageLocal null.
db::Question question_row_from_dto(const PackQuestionDto& q, std::string packId,
                                   std::vector<std::uint8_t> sealedBody);

// One line of the desktop pack list (written only).
struct PackRow {
  std::string id;
  ExamKind exam = ExamKind::jamb;
  std::string subject;
  std::string years;
  std::int64_t questions = 0;
  double sizeMb = 0;
  std::string status;  // "ready", "update" or "download"

  bool operator==(const PackRow&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("PackRow", required("id", &PackRow::id), required("exam", &PackRow::exam),
                  required("subject", &PackRow::subject), required("years", &PackRow::years),
                  required("questions", &PackRow::questions), required("sizeMb", &PackRow::sizeMb),
                  required("status", &PackRow::status));
  }
};

// Bytes in mebibytes with one decimal, halves rounded away from zero
// (262144 bytes give 0.3).
double pack_size_mb(std::int64_t bytes);

// "download" when the pack is not downloaded here; "update" when it is and
// the catalogue names another version; "ready" otherwise.
std::string pack_status(const db::Pack& pack);

// The pack-list line of a Pack row: the downloaded count and size when it is
// downloaded, else the catalogue's latest (0 when unknown). An exam text
// that is no exam kind shows as jamb.
PackRow pack_view(const db::Pack& pack);

}  // namespace vellix::records
