#pragma once
// A real server on 127.0.0.1 for a set-up centre with seats: the default
// handlers, plus GET /api/me replaced by a small handler that answers what
// learner_from_request gives (the context as JSON, or its refusal), and
// helpers to sign in, store seats and read the usage log.

#include <argon2.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "crypto/pin_hash.hpp"
#include "db/seats.hpp"
#include "records/json_form.hpp"
#include "server/auth.hpp"
#include "server/server_fixture.hpp"

namespace vellix::server::testing {

// A PHC string of `pin` at the smallest Argon2id cost (8 KiB, one pass), for
// tests where the cost does not matter.
inline std::string cheap_hash(const std::string& pin) {
  std::array<std::uint8_t, 16> salt{};
  salt[0] = 7;
  std::array<char, 128> encoded{};
  std::array<std::uint8_t, 32> hash{};
  int rc = argon2_hash(1, 8, 1, pin.data(), pin.size(), salt.data(), salt.size(), hash.data(), hash.size(),
                       encoded.data(), encoded.size(), Argon2_id, ARGON2_VERSION_13);
  EXPECT_EQ(rc, ARGON2_OK);
  return encoded.data();
}

// hash_pin("1234") at the real cost, made once per test program.
inline const std::string& real_hash_1234() {
  static const std::string hash = crypto::hash_pin("1234");
  return hash;
}

// Answers learner_from_request's refusal, or 200 with the context:
// {"learner": {seatId, username, fullName, machine, since, lastSeen}, "seat": the seat view}.
inline awaitable<Response> whoami(Call call) {
  LearnerAuth auth = co_await learner_from_request(call.app, call.request.headers);
  if (Response* refusal = std::get_if<Response>(&auth)) co_return std::move(*refusal);
  const LearnerContext& who = std::get<LearnerContext>(auth);
  nlohmann::ordered_json learner = {{"seatId", who.learner.seatId},
                                    {"username", who.learner.username},
                                    {"fullName", who.learner.fullName},
                                    {"machine", who.learner.machine},
                                    {"since", format_store_time(who.learner.since)},
                                    {"lastSeen", format_store_time(who.learner.lastSeen)}};
  co_return json_text_reply(R"({"learner":)" + learner.dump() + R"(,"seat":)" + json_form::to_text(who.seat) +
                            "}");
}

struct UsageRow {
  std::string kind;
  std::optional<std::string> seatId;
  std::optional<std::string> data;
  bool operator==(const UsageRow&) const = default;
};

inline void PrintTo(const UsageRow& r, std::ostream* os) {
  *os << r.kind << "/" << r.seatId.value_or("-") << "/" << r.data.value_or("-");
}

class LearnerTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.handlers = default_handlers();
    o.handlers->api_me = whoami;
    start(std::move(o));
    set_setting("mode", "centre");
    set_setting("setupDone", "1");
  }

  void exec(std::string sql) {
    rt.block_on(app->db.write([sql = std::move(sql)](SQLite::Database& c) { c.exec(sql); }));
  }

  // A seat given to a student, with the PIN hash given (none: no PIN).
  void add_seat(std::string id, std::int64_t number, std::string username, std::string full_name,
                std::optional<std::string> pin_hash) {
    db::Seat s;
    s.id = id;
    s.number = number;
    s.studentId = "st-" + id;
    s.username = std::move(username);
    s.fullName = std::move(full_name);
    s.assignedAt = "2026-01-05T08:00:00.000Z";
    s.assignedBy = "owner";
    rt.block_on(db::upsert_seats(app->db, {s}));
    if (pin_hash) set_pin_hash(id, *pin_hash);
  }

  void set_pin_hash(const std::string& id, const std::string& hash) {
    rt.block_on(app->db.write([id, hash](SQLite::Database& c) {
      SQLite::Statement st(c, "UPDATE Seat SET pinHash = ?1 WHERE id = ?2");
      st.bind(1, hash);
      st.bind(2, id);
      st.exec();
    }));
  }

  db::Seat seat(std::string id) {
    auto row = rt.block_on(db::seat_by_id(app->db, std::move(id)));
    EXPECT_TRUE(row);
    return row.value_or(db::Seat{});
  }

  std::vector<UsageRow> usage() {
    return rt.block_on(app->db.read([](SQLite::Database& c) {
      std::vector<UsageRow> out;
      SQLite::Statement st(c, "SELECT kind, seatId, data FROM UsageLog ORDER BY seq");
      while (st.executeStep()) {
        UsageRow r;
        r.kind = st.getColumn(0).getString();
        if (!st.getColumn(1).isNull()) r.seatId = st.getColumn(1).getString();
        if (!st.getColumn(2).isNull()) r.data = st.getColumn(2).getString();
        out.push_back(std::move(r));
      }
      return out;
    }));
  }

  static std::string sign_in_body(std::string_view username, std::string_view pin,
                                  std::optional<bool> force = std::nullopt) {
    nlohmann::ordered_json body = {{"username", username}, {"pin", pin}};
    if (force) body["force"] = *force;
    return body.dump();
  }

  // POST /api/sign-in; `user_agent` empty sends no User-Agent header.
  Reply sign_in(std::string_view username, std::string_view pin, std::optional<bool> force = std::nullopt,
                std::string_view user_agent = {}) {
    std::string extra = "Content-Type: application/json\r\n";
    if (!user_agent.empty()) extra += "User-Agent: " + std::string(user_agent) + "\r\n";
    auto r = fetch(request("POST", "/api/sign-in", sign_in_body(username, pin, force), extra));
    EXPECT_TRUE(r);
    return r.value_or(Reply{});
  }

  // The token of a successful sign-in reply.
  static std::string token_of(const Reply& r) {
    EXPECT_EQ(r.status, 200u) << r.body;
    auto v = nlohmann::json::parse(r.body, nullptr, false);
    if (!v.is_object() || !v.contains("token") || !v["token"].is_string()) return {};
    return v["token"].get<std::string>();
  }

  // GET /api/me (learner_from_request) with `authorization` as the header
  // value; none sends no header.
  Reply whoami_with(std::optional<std::string_view> authorization) {
    std::string extra;
    if (authorization) extra = "Authorization: " + std::string(*authorization) + "\r\n";
    auto r = fetch(get("/api/me", extra));
    EXPECT_TRUE(r);
    return r.value_or(Reply{});
  }
  Reply whoami_token(const std::string& token) { return whoami_with("Bearer " + token); }

  // The learner table entry of a seat, read without refreshing it.
  std::optional<LearnerSession> entry_of(const std::string& seat_id) {
    auto e = app->learner_by_seat(seat_id);
    if (!e) return std::nullopt;
    return e->second;
  }
};

}  // namespace vellix::server::testing
