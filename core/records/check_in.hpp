#pragma once
// The records of a check-in (the cloud mutation desktopCheckIn): the uploads
// built from the store and sent as the operation's variables, and the reply
// read from the parsed payload.
//
// Uploads are generic JSON values, so they go out with their members in
// ascending byte order of their names at every depth.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/packs.hpp"
#include "db/schema.hpp"
#include "records/account.hpp"
#include "records/centre.hpp"
#include "records/json_form.hpp"
#include "records/remote_exam.hpp"

namespace vellix::records {

// One pack of the cloud catalogue (desktopCheckIn's packs, desktopCatalogue).
struct PackInfoDto {
  std::string packId;
  std::string exam;  // plain text, not checked here
  std::string subject;
  std::string version;
  std::int64_t questions = 0;
  std::string years;
  std::int64_t sizeBytes = 0;

  bool operator==(const PackInfoDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("PackInfoDto", required("packId", &PackInfoDto::packId), required("exam", &PackInfoDto::exam),
                  required("subject", &PackInfoDto::subject), required("version", &PackInfoDto::version),
                  required("questions", &PackInfoDto::questions), required("years", &PackInfoDto::years),
                  required("sizeBytes", &PackInfoDto::sizeBytes));
  }
};

// The catalogue entry the store keeps from it; a negative questions or
// sizeBytes is unknown and kept as 0. catalogue_entries logs one warning
// for a catalogue holding any.
db::CatalogueEntry catalogue_entry(const PackInfoDto& pack);
std::vector<db::CatalogueEntry> catalogue_entries(const std::vector<PackInfoDto>& packs);

// The cloud accepted an uploaded result.
struct ResultAckDto {
  std::string clientSessionId;
  std::string serverSessionId;

  bool operator==(const ResultAckDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("ResultAckDto", required("clientSessionId", &ResultAckDto::clientSessionId),
                  required("serverSessionId", &ResultAckDto::serverSessionId));
  }
};

struct SubjectScoreDto {
  std::string subject;
  double score = 0;

  bool operator==(const SubjectScoreDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("SubjectScoreDto", required("subject", &SubjectScoreDto::subject),
                  required("score", &SubjectScoreDto::score));
  }
};

// A mark for one typed (theory) answer of a session of this computer.
struct TheoryMarkDto {
  std::string clientSessionId;
  std::string questionId;
  double score = 0;
  std::optional<std::string> reason;
  bool isCorrect = false;
  std::vector<SubjectScoreDto> subjectScores;

  bool operator==(const TheoryMarkDto&) const = default;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("TheoryMarkDto", required("clientSessionId", &TheoryMarkDto::clientSessionId),
                  required("questionId", &TheoryMarkDto::questionId), required("score", &TheoryMarkDto::score),
                  optional("reason", &TheoryMarkDto::reason), required("isCorrect", &TheoryMarkDto::isCorrect),
                  with_default("subjectScores", &TheoryMarkDto::subjectScores));
  }
};

// The check-in reply. Only kind "personal" makes otherResults count;
// usageChainOk must be present but nothing acts on it.
struct CheckInDto {
  std::string kind;
  std::optional<StudentDto> student;
  std::optional<CentreDto> centre;
  std::vector<PackInfoDto> packs;
  std::vector<ResultAckDto> results;
  std::vector<TheoryMarkDto> theoryMarks;
  std::vector<RemoteExam> otherResults;
  std::int64_t usageAckSeq = 0;
  bool usageChainOk = false;

  static constexpr auto json_record() {
    using namespace json_form;
    return record("CheckInDto", required("kind", &CheckInDto::kind), optional("student", &CheckInDto::student),
                  optional("centre", &CheckInDto::centre), with_default("packs", &CheckInDto::packs),
                  with_default("results", &CheckInDto::results),
                  with_default("theoryMarks", &CheckInDto::theoryMarks),
                  with_default("otherResults", &CheckInDto::otherResults),
                  required("usageAckSeq", &CheckInDto::usageAckSeq),
                  required("usageChainOk", &CheckInDto::usageChainOk));
  }
};

// Reads the desktopCheckIn payload; any reading failure fails the whole reply
// with "Vellix sent an unexpected answer: {}".
CheckInDto read_check_in_reply(const json_form::Value& payload);

// Reads the desktopCatalogue payload the same way.
std::vector<PackInfoDto> read_catalogue_reply(const json_form::Value& payload);

// ---- uploads ----------------------------------------------------------------

// {seq, at, kind, seatId, data, prevHash, hash}; absent seat and data are null.
json_form::Value usage_upload(const db::UsageRow& entry);

// The upload of one finished session. Throws the reading error of an
// unreadable configJson or questionIdsJson, and "no result" when resultJson is
// NULL or unreadable. Unreadable answer maps count as empty.
json_form::Value result_upload(const db::Session& session);

// The variable `i` of desktopCheckIn: {device, usage, results, packs: []}.
json_form::Value check_in_input(json_form::Value device, std::vector<json_form::Value> usage,
                                std::vector<json_form::Value> results);

// Whole minutes used: floor(timeUsedSec / 60), 0 for a value that is not a
// number, saturating at the limits of a GraphQL Int (32 bits) that the
// cloud reads it as.
std::int64_t time_spent_minutes(double timeUsedSec);

}  // namespace vellix::records
