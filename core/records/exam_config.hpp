#pragma once
// The configuration of one exam session and the learner request bodies that
// start a session, move to another question and answer one.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_decl.hpp"

namespace vellix::records {

// The exam kind, kept in one byte; its texts are exact and lower-case.
enum class ExamKind : std::uint8_t { jamb = 0, waec = 1, ai = 2 };

constexpr auto json_enum(ExamKind) {
  return json_form::enumeration<ExamKind>(
      "ExamKind", {{ExamKind::jamb, "jamb"}, {ExamKind::waec, "waec"}, {ExamKind::ai, "ai"}});
}

// "jamb", "waec" or "ai".
constexpr std::string_view exam_kind_text(ExamKind kind) { return json_form::enum_text(kind); }

// Stored as a session's configJson; the `config` argument of the desktop
// exam start and the `config` member of the session view. Any values of the
// right types read; the exam rules check them.
struct ExamConfig {
  std::string surface;  // "me" (desktop) or "learn" (learner service)
  ExamKind exam = ExamKind::jamb;
  std::vector<std::string> subjects;
  std::optional<std::string> year;
  bool withTheory = false;

  bool operator==(const ExamConfig&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("ExamConfig", required("surface", &ExamConfig::surface),
                  required("exam", &ExamConfig::exam), required("subjects", &ExamConfig::subjects),
                  optional_default("year", &ExamConfig::year),
                  with_default("withTheory", &ExamConfig::withTheory));
  }
};

// Body of the learner request that starts a session.
struct StartReq {
  ExamKind exam = ExamKind::jamb;
  std::vector<std::string> subjects;
  std::optional<std::string> year;
  bool withTheory = false;

  bool operator==(const StartReq&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("StartReq", required("exam", &StartReq::exam), required("subjects", &StartReq::subjects),
                  optional_default("year", &StartReq::year),
                  with_default("withTheory", &StartReq::withTheory));
  }
};

// Body of the learner request that moves to another question.
struct GotoReq {
  std::int64_t index = 0;  // position in the session's question list, from 0

  bool operator==(const GotoReq&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("GotoReq", required("index", &GotoReq::index));
  }
};

// Body of the learner request that records an answer.
struct AnswerReq {
  std::string questionId;
  std::optional<std::int64_t> option;   // chosen option, from 0 (A is 0)
  std::optional<std::string> typed;     // typed answer of a theory question
  std::optional<std::int64_t> current;  // position the learner is now on

  bool operator==(const AnswerReq&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("AnswerReq", required("questionId", &AnswerReq::questionId),
                  optional_default("option", &AnswerReq::option),
                  optional_default("typed", &AnswerReq::typed),
                  optional_default("current", &AnswerReq::current));
  }
};

}  // namespace vellix::records
