/*
 * Builds the pieces of a check-in with the cloud and reads its replies. Catalogue packs become
 * database entries, with negative counts clamped to zero. Usage rows and finished sessions become
 * JSON values; a session carries its choice answers as letters, its non-blank typed answers, its
 * per-subject scores and its exam settings. check_in_input then wraps the device, usage and
 * results into one input object. Replies go through read_payload into the check-in and catalogue
 * types.
 */
#include "records/check_in.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/log.hpp"
#include "base/text.hpp"
#include "records/graphql.hpp"
#include "records/result.hpp"
#include "records/session_view.hpp"

namespace vellix::records {

db::CatalogueEntry catalogue_entry(const PackInfoDto& p) {
  // A count is never negative: a negative one is unknown, stored as 0.
  return db::CatalogueEntry{p.packId,  p.exam,  p.subject, p.version, std::max<std::int64_t>(p.questions, 0),
                            p.years, std::max<std::int64_t>(p.sizeBytes, 0)};
}

std::vector<db::CatalogueEntry> catalogue_entries(const std::vector<PackInfoDto>& packs) {
  std::vector<db::CatalogueEntry> out;
  out.reserve(packs.size());
  // Negative counts are tallied across the whole list and warned about once, naming only the first
  // offending pack, so a bad catalogue gives one log line instead of one per pack.
  std::size_t negative = 0;
  const PackInfoDto* first_negative = nullptr;
  for (const auto& p : packs) {
    if (p.questions < 0 || p.sizeBytes < 0) {
      if (!first_negative) first_negative = &p;
      ++negative;
    }
    out.push_back(catalogue_entry(p));
  }
  if (first_negative) {
    log::warn("vellix_core::sync",
              "catalogue: a negative question count or size for {} pack(s) (first {}) taken as unknown (0)",
              negative, first_negative->packId);
  }
  return out;
}

CheckInDto read_check_in_reply(const json_form::Value& payload) { return read_payload<CheckInDto>(payload); }

std::vector<PackInfoDto> read_catalogue_reply(const json_form::Value& payload) {
  return read_payload<std::vector<PackInfoDto>>(payload);
}

namespace {
// An absent text becomes JSON null, not a missing key, so every usage row carries seatId and data.
json_form::Value text_or_null(const std::optional<std::string>& v) {
  return v ? json_form::Value(*v) : json_form::Value(nullptr);
}
// The letter whose code is that of "A" plus the position. Only 0 to 4 can be
// stored by the program; a damaged value still gives valid text.
std::string option_letter(std::int64_t position) {
  // The upper bound keeps 'A' + position at most 0x10FFFF, the last Unicode code point, and a
  // negative position has no letter; both give U+FFFD.
  if (position < 0 || position > 0x10FFFF - 'A') return "\uFFFD";
  auto cp = static_cast<char32_t>('A' + position);
  // Surrogate code points cannot be encoded in UTF-8, so they also give U+FFFD.
  if (cp >= 0xD800 && cp <= 0xDFFF) return "\uFFFD";
  std::string out;
  // Standard UTF-8: position 2 gives "C" in one byte, while larger code points take two to four
  // bytes, with the lead byte marking the length and each continuation byte carrying six bits.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

}  // namespace

json_form::Value usage_upload(const db::UsageRow& e) {
  json_form::Value v = json_form::Value::object();
  v["seq"] = e.seq;
  v["at"] = e.at;
  v["kind"] = e.kind;
  v["seatId"] = text_or_null(e.seatId);
  v["data"] = text_or_null(e.data);
  v["prevHash"] = e.prevHash;
  v["hash"] = e.hash;
  return v;
}

std::int64_t time_spent_minutes(double timeUsedSec) {
  // A NaN would pass both range checks and reach the cast, so it counts as zero minutes.
  if (std::isnan(timeUsedSec)) return 0;
  // The cloud reads the value as a GraphQL Int (32 bits) and refuses the
  // whole check-in for one out of range, so a damaged time saturates there.
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  // floor rounds down, also below zero: 119 s gives 1 minute and -30 s gives -1. An infinite time
  // falls into the saturation checks.
  double minutes = std::floor(timeUsedSec / 60.0);
  if (minutes >= kMax) return std::numeric_limits<std::int32_t>::max();
  if (minutes <= kMin) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(minutes);
}

json_form::Value result_upload(const db::Session& s) {
  const ExamConfig config = session_config(s);
  const std::optional<ResultView> result = stored_result(s.resultJson);
  // A session without a stored result cannot be uploaded, and the caller gets an Error.
  if (!result) throw Error("no result");
  const std::vector<std::string> question_ids = session_question_ids(s);

  json_form::Value answers = json_form::Value::array();
  for (const auto& [question, position] : parse_answers(s.answersJson)) {
    // The option's letter: "A" for position 0, "B" for 1, and so on.
    json_form::Value a = json_form::Value::object();
    a["questionId"] = question;
    a["answer"] = option_letter(position);
    answers.push_back(std::move(a));
  }
  for (const auto& [question, text] : parse_typed(s.typedJson)) {
    // Typed answers that are empty after trimming are left out.
    if (trim_unicode(text).empty()) continue;
    json_form::Value a = json_form::Value::object();
    a["questionId"] = question;
    a["answer"] = text;  // as stored, untrimmed
    answers.push_back(std::move(a));
  }

  json_form::Value scores = json_form::Value::array();
  for (const auto& line : result->bySubject) {
    json_form::Value sc = json_form::Value::object();
    sc["subject"] = line.name;
    sc["score"] = static_cast<double>(line.score);
    scores.push_back(std::move(sc));
  }

  json_form::Value v = json_form::Value::object();
  v["clientSessionId"] = s.id;
  if (s.seatId) v["seatId"] = *s.seatId;
  v["exam"] = std::string(exam_kind_text(config.exam));
  v["subjects"] = config.subjects;
  if (config.year) v["year"] = *config.year;
  // Only WAEC sessions carry examMode: "full" with theory, else "obj".
  if (config.exam == ExamKind::waec) v["examMode"] = config.withTheory ? "full" : "obj";
  v["startedAt"] = s.startedAt;
  // A session with no submit time reports its start time for both.
  v["submittedAt"] = s.submittedAt.value_or(s.startedAt);
  v["timeSpentMin"] = time_spent_minutes(s.timeUsedSec);
  v["questionIds"] = question_ids;
  v["answers"] = std::move(answers);
  v["scores"] = std::move(scores);
  return v;
}

json_form::Value check_in_input(json_form::Value device, std::vector<json_form::Value> usage,
                                std::vector<json_form::Value> results) {
  json_form::Value v = json_form::Value::object();
  v["device"] = std::move(device);
  v["usage"] = json_form::Value(std::move(usage));
  v["results"] = json_form::Value(std::move(results));
  // Packs are always sent as an empty array.
  v["packs"] = json_form::Value::array();
  return v;
}

}  // namespace vellix::records
