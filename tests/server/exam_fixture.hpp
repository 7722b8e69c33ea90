#pragma once
// A set-up centre on 127.0.0.1 with the real learner routes, question packs
// sealed under the App's data key, two seats with PINs and a monotonic clock
// that moves only when the test says so; helpers to sign learners in and to
// call the learner API with their tokens.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/sessions.hpp"
#include "server/learner_fixture.hpp"
#include "server/learner_routes.hpp"
#include "support/pack_store.hpp"
#include "support/session_store.hpp"

namespace vellix::server::testing {

using vellix::testing::ManualMonotonic;
using vellix::testing::TestPack;

class LearnerApiTest : public LearnerTest {
 protected:
  LearnerApiTest() {
    // The first store is ended and waited for, so its last checkpoint
    // never runs beside the new store's first writes.
    app->db.shutdown();
    app.reset();
    app = vellix::testing::make_test_app(dir, rt, {.port = 0, .clock = clock, .monotonic = mono});
  }

  void SetUp() override {
    ServerOptions o;
    o.handlers = default_handlers();
    start(std::move(o));
    set_setting("mode", "centre");
    set_setting("setupDone", "1");
    add_seat("seat-a", 1, "ada", "Ada Obi", cheap_hash("1111"));
    add_seat("seat-b", 2, "bola", "Bola Ade", cheap_hash("2222"));
  }

  void store_pack(TestPack pack) {
    crypto::Key32 key = app->data_key;
    rt.block_on(app->db.write(
        [pack = std::move(pack), key](SQLite::Database& c) { vellix::testing::write_pack(c, pack, key); }));
  }

  // Signs the learner in and gives the token.
  std::string learner(std::string_view username, std::string_view pin) {
    return token_of(sign_in(username, pin));
  }

  // One request with the learner's token (none: no Authorization header)
  // and, when `body` is given, that JSON body.
  Reply call(std::string_view method, std::string_view target, const std::optional<std::string>& token,
             std::optional<std::string_view> body = std::nullopt) {
    std::string extra;
    if (token) extra += "Authorization: Bearer " + *token + "\r\n";
    if (body) extra += "Content-Type: application/json\r\n";
    auto r = fetch(request(method, target, body.value_or(""), extra));
    EXPECT_TRUE(r) << method << " " << target;
    return r.value_or(Reply{});
  }

  // Starts an exam for the token's seat and gives its view.
  nlohmann::json start_exam(const std::string& token, std::string_view body) {
    Reply r = call("POST", "/api/sessions", token, body);
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // The ids of a session view's questions, in session order.
  static std::vector<std::string> question_ids(const nlohmann::json& view) {
    std::vector<std::string> ids;
    for (const auto& q : view["questions"]) ids.push_back(q["id"].get<std::string>());
    return ids;
  }

  // Answers the question at `index` of the session `view` with `option`;
  // the reply's status.
  unsigned answer(const std::string& token, const nlohmann::json& view, std::size_t index,
                  std::int64_t option) {
    const std::string id = view["id"];
    const nlohmann::json body = {{"questionId", question_ids(view).at(index)}, {"option", option}};
    return call("POST", "/api/sessions/" + id + "/answer", token, body.dump()).status;
  }

  db::Session row(const std::string& id) {
    auto r = rt.block_on(db::get_session(app->db, id));
    EXPECT_TRUE(r) << id;
    return r.value_or(db::Session{});
  }

  void insert(db::Session s) { rt.block_on(db::insert_session(app->db, std::move(s))); }

  // A stored session of `surface` for `seat` (none: the desktop's), sat by
  // the seat's owner (Bola on seat-b, else Ada), status and stored result as
  // given.
  static db::Session session_of(std::string id, std::string surface, std::optional<std::string> seat,
                                std::string status, std::optional<std::string> submittedAt,
                                std::optional<std::string> resultJson) {
    db::Session s;
    const bool bola = seat == "seat-b";
    s.id = std::move(id);
    s.surface = std::move(surface);
    s.seatId = std::move(seat);
    s.username = bola ? "bola" : "ada";
    s.displayName = bola ? "Bola Ade" : "Ada Obi";
    s.configJson = vellix::testing::config_text("jamb", {"Physics"}, false, s.surface);
    s.questionIdsJson = R"(["p1","p2"])";
    s.answersJson = "{}";
    s.typedJson = "{}";
    s.startedAt = "2026-02-01T09:00:00.000Z";
    s.durationSec = 1800;
    s.timeUsedSec = 600;
    s.status = std::move(status);
    s.submittedAt = std::move(submittedAt);
    s.resultJson = std::move(resultJson);
    return s;
  }

  // Every row of every table, as text: what the store holds.
  std::string store_dump() {
    return rt.block_on(app->db.read([](SQLite::Database& c) {
      std::string out;
      SQLite::Statement tables(c, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
      while (tables.executeStep()) {
        const std::string name = tables.getColumn(0).getString();
        out += "[" + name + "]\n";
        SQLite::Statement rows(c, "SELECT * FROM \"" + name + "\" ORDER BY rowid");
        while (rows.executeStep()) {
          for (int i = 0; i < rows.getColumnCount(); ++i) {
            out += rows.getColumn(i).isNull() ? "NULL" : rows.getColumn(i).getString();
            out += '|';
          }
          out += '\n';
        }
      }
      return out;
    }));
  }

  static constexpr std::string_view kPhysics = R"({"exam":"jamb","subjects":["Physics"],"year":null})";

  std::shared_ptr<ManualMonotonic> mono = std::make_shared<ManualMonotonic>();
};

}  // namespace vellix::server::testing
