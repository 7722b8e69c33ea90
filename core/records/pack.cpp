/*
 * Turns a cloud pack's questions into stored Question rows and their Body, and turns stored Pack
 * rows into lines of the desktop pack list. The caller seals the Body from body_from_question and
 * passes those bytes to question_row_from_dto, which stores them unchanged. pack_view builds on
 * pack_size_mb and pack_status.
 */
#include "records/pack.hpp"

#include <cmath>

#include "base/text.hpp"

namespace vellix::records {

std::string question_kind(std::string_view questionType) {
  return questionType == "theory" ? "theory" : "obj";
}

std::optional<std::string> picture_url(const std::optional<std::string>& imageUrl) {
  // The trim only tests for blankness, so "  " gives null while " a.png " is kept with its spaces.
  if (!imageUrl || trim_unicode(*imageUrl).empty()) return std::nullopt;
  return imageUrl;
}

Body body_from_question(const PackQuestionDto& q,
                        const std::function<std::string(std::string_view)>& clean_option) {
  Body body;
  body.question = q.question;
  body.options.reserve(q.options.size());
  for (const auto& option : q.options) body.options.push_back(clean_option(option));
  body.answer = q.answer;
  body.explanation = q.explanation;
  body.image_url = picture_url(q.imageUrl);
  return body;
}

db::Question question_row_from_dto(const PackQuestionDto& q, std::string packId,
                                   std::vector<std::uint8_t> sealedBody) {
  db::Question row;
  row.id = q.id;
  row.packId = std::move(packId);
  row.subject = q.examSubject;
  row.examType = q.examType;
  row.examYear = q.examYear;
  row.kind = question_kind(q.questionType);
  row.isAi = q.isAI;
  row.body = std::move(sealedBody);
  return row;
}

double pack_size_mb(std::int64_t bytes) {
  // Dividing by 1048576 gives mebibytes; scaling by ten before rounding keeps one decimal, so
  // 104857 bytes give 0.99999 tenths, rounded to 1, hence 0.1.
  return std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0;
}

std::string pack_status(const db::Pack& pack) {
  if (!pack.downloadedAt) return "download";
  // A downloaded pack with no catalogue version counts as ready.
  if (pack.latestVersion && *pack.latestVersion != pack.version) return "update";
  return "ready";
}

PackRow pack_view(const db::Pack& pack) {
  PackRow row;
  row.id = pack.id;
  row.exam = json_enum(ExamKind{}).find(pack.exam).value_or(ExamKind::jamb);
  row.subject = pack.subject;
  row.years = pack.years;
  // The same downloadedAt test picks the count and size source and drives pack_status, so the
  // figures fit the shown status.
  bool downloaded = pack.downloadedAt.has_value();
  row.questions = downloaded ? pack.questionCount : pack.latestCount.value_or(0);
  row.sizeMb = pack_size_mb(downloaded ? pack.sizeBytes : pack.latestSize.value_or(0));
  row.status = pack_status(pack);
  return row;
}

}  // namespace vellix::records
