#pragma once
// An App over a real, migrated store in a temporary directory, with helpers
// that store question packs the way a download leaves them: a Pack row whose
// key is sealed under the App's data key and one Question row per question
// whose Body is sealed under that pack key.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/seal.hpp"
#include "db/engine.hpp"
#include "db/sessions.hpp"
#include "records/json_form.hpp"
#include "records/pack.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"
#include "support/task_outcome.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace vellix::testing {

struct TestQuestion {
  std::string id;
  std::string year = "2020";
  std::string kind = "obj";
  bool isAi = false;
  std::optional<std::string> imageUrl;
  // The question's text, in place of the one made from its id.
  std::optional<std::string> text;
  // How the stored body is made.
  enum class Body { sealed, damaged_seal, not_a_body } body = Body::sealed;
};

struct TestPack {
  std::string id;  // "" means pack id "{exam}:{subject}"
  std::string exam = "jamb";
  std::string subject = "Physics";
  std::string years = "2015 to 2024";
  std::vector<TestQuestion> questions;
  // How keySealed is stored: sealed under the data key; NULL (known from
  // the catalogue only, not downloaded); sealed under another key; a key of
  // the wrong length sealed under the data key.
  enum class Key { sealed, none, foreign, wrong_length } key = Key::sealed;
  std::string version = "1";

  std::string pack_id() const { return id.empty() ? exam + ":" + subject : id; }
};

// The body stored for a question: text (unless given), options and answer
// derived from its id, so a test can tell which version of a question it got.
inline records::Body test_body(const TestQuestion& q, const std::string& version = "1") {
  return records::Body{.question = q.text.value_or("Question " + q.id + " v" + version),
                       .options = {"one", "two", "three", "four"},
                       .answer = "B",
                       .explanation = "Because " + q.id,
                       .image_url = q.imageUrl};
}

// Stores (or replaces) a pack and its questions in one transaction.
inline void write_pack(SQLite::Database& c, const TestPack& p, const crypto::Key32& data_key) {
  const std::string pid = p.pack_id();
  crypto::Key32 pack_key = random_key();
  SQLite::Transaction tx(c);
  {
    SQLite::Statement del(c, "DELETE FROM Question WHERE packId = ?1");
    del.bind(1, pid);
    del.exec();
    SQLite::Statement delp(c, "DELETE FROM Pack WHERE id = ?1");
    delp.bind(1, pid);
    delp.exec();
  }
  SQLite::Statement pack(c,
                         "INSERT INTO Pack (id, exam, subject, version, questionCount, years, sizeBytes, "
                         "keySealed, downloadedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  pack.bind(1, pid);
  pack.bind(2, p.exam);
  pack.bind(3, p.subject);
  pack.bind(4, p.key == TestPack::Key::none ? "" : p.version);
  pack.bind(5, static_cast<std::int64_t>(p.questions.size()));
  pack.bind(6, p.years);
  pack.bind(7, static_cast<std::int64_t>(1000));
  std::vector<std::uint8_t> sealed;
  switch (p.key) {
    case TestPack::Key::sealed:
      sealed = crypto::seal(data_key, std::span<const std::uint8_t>(pack_key));
      break;
    case TestPack::Key::foreign:
      sealed = crypto::seal(random_key(), std::span<const std::uint8_t>(pack_key));
      break;
    case TestPack::Key::wrong_length:
      sealed = crypto::seal(data_key, std::span<const std::uint8_t>(pack_key.data(), 31));
      break;
    case TestPack::Key::none:
      break;
  }
  if (p.key == TestPack::Key::none) {
    pack.bind(8);
    pack.bind(9);
  } else {
    pack.bind(8, sealed.data(), static_cast<int>(sealed.size()));
    pack.bind(9, "2026-03-01T09:00:00.000Z");
  }
  pack.exec();

  SQLite::Statement question(
      c,
      "INSERT INTO Question (id, packId, subject, examType, examYear, kind, isAi, body) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  for (const auto& q : p.questions) {
    std::vector<std::uint8_t> body;
    switch (q.body) {
      case TestQuestion::Body::sealed:
        body = crypto::seal(pack_key, json_form::to_text(test_body(q, p.version)));
        break;
      case TestQuestion::Body::damaged_seal:
        body = crypto::seal(pack_key, json_form::to_text(test_body(q, p.version)));
        body.back() ^= 1;
        break;
      case TestQuestion::Body::not_a_body:
        body = crypto::seal(pack_key, std::string_view(R"({"question":"no options"})"));
        break;
    }
    question.bind(1, q.id);
    question.bind(2, pid);
    question.bind(3, p.subject);
    question.bind(4, p.exam);
    question.bind(5, q.year);
    question.bind(6, q.kind);
    question.bind(7, q.isAi ? 1 : 0);
    question.bind(8, body.data(), static_cast<int>(body.size()));
    question.exec();
    question.reset();
  }
  tx.commit();
  crypto::wipe(pack_key);
}

class PackStoreFixture : public RuntimeTest {
 protected:
  static constexpr std::uint16_t kPort = 8081;

  void exec(std::string sql) {
    run(app->db.write([sql = std::move(sql)](SQLite::Database& c) { c.exec(sql); }));
  }

  void store_pack(TestPack pack) {
    crypto::Key32 key = data_key;
    run(app->db.write([pack = std::move(pack), key](SQLite::Database& c) { write_pack(c, pack, key); }));
  }

  // A session row of the desktop (surface "me") with the given
  // configuration and question ids, nothing answered; 3600 s allowed.
  static db::Session desktop_session_row(std::string id, std::string configJson, std::string questionIdsJson,
                                         std::string status = "in_progress") {
    db::Session s;
    s.id = std::move(id);
    s.surface = "me";
    s.configJson = std::move(configJson);
    s.questionIdsJson = std::move(questionIdsJson);
    s.answersJson = "{}";
    s.typedJson = "{}";
    s.startedAt = "2026-03-01T09:00:00.000Z";
    s.durationSec = 3600;
    s.status = std::move(status);
    return s;
  }

  // Stores such a row.
  void store_session(std::string id, std::string configJson, std::string questionIdsJson,
                     std::string status = "in_progress") {
    run(db::insert_session(app->db, desktop_session_row(std::move(id), std::move(configJson),
                                                        std::move(questionIdsJson), std::move(status))));
  }

  std::shared_ptr<App> make_app() { return make_test_app(dir, rt, {.port = kPort, .data_key = data_key}); }

  const crypto::Key32 data_key = [] {
    crypto::Key32 k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i + 7);
    return k;
  }();
  std::shared_ptr<App> app = make_app();
};

}  // namespace vellix::testing
