// Whose exams a learner reaches, as the seat passes through the cloud's
// hands: one person is the seat's owner of one era, compared by name only
// under the one folding. A change of letter case keeps every route's view
// of her own exams; a new student under the same username reaches nothing
// of the former one's; a store from before eras were kept opens with its
// learners seeing what they saw. Through the real learner server.

#include "handover_fixture.hpp"

namespace vellix::centre::handover {
namespace {

// Seat 1 as the cloud lists it: username, student id and name as given.
Json seat_one(const std::string& username, const std::string& student_id, const std::string& full_name) {
  Json seat = testing::fake_seat("s1", 1, username, full_name);
  seat["studentId"] = student_id;
  return seat;
}

// What each learner route that lists or finds a learner's exams answers.
struct View {
  nlohmann::json current;            // GET /api/session: null or the session's id
  nlohmann::json heartbeat;          // POST /api/heartbeat: sessionId
  std::vector<std::string> results;  // GET /api/results: ids
  std::vector<std::string> recent;   // GET /api/me: recent ids
  std::int64_t practices = 0;        // GET /api/me: seat.practices
  bool operator==(const View&) const = default;
};

std::ostream& operator<<(std::ostream& out, const View& v) {
  out << "current " << v.current << ", heartbeat " << v.heartbeat << ", results [";
  for (const auto& id : v.results) out << id << " ";
  out << "], recent [";
  for (const auto& id : v.recent) out << id << " ";
  return out << "], practices " << v.practices;
}

class OwnerEraTest : public SeatHandoverTest {
 protected:
  View view_of(const std::string& token) {
    View v;
    const cloud::HttpResult current = learner_call("GET", "/api/session", {}, token);
    EXPECT_EQ(current.status, 200) << current.body;
    Json c = Json::parse(current.body, nullptr, false);
    v.current = c.is_object() ? Json(c["id"]) : Json(nullptr);
    const cloud::HttpResult beat = learner_call("POST", "/api/heartbeat", {}, token);
    EXPECT_EQ(beat.status, 200) << beat.body;
    v.heartbeat = Json::parse(beat.body, nullptr, false)["sessionId"];
    const cloud::HttpResult results = learner_call("GET", "/api/results", {}, token);
    EXPECT_EQ(results.status, 200) << results.body;
    for (const Json& r : Json::parse(results.body, nullptr, false)) v.results.push_back(r["id"]);
    const cloud::HttpResult me = learner_call("GET", "/api/me", {}, token);
    EXPECT_EQ(me.status, 200) << me.body;
    Json profile = Json::parse(me.body, nullptr, false);
    for (const Json& r : profile["recent"]) v.recent.push_back(r["id"]);
    v.practices = profile["seat"]["practices"].get<std::int64_t>();
    return v;
  }

  // The status of every route that names one exam.
  std::vector<int> session_routes(const std::string& token, const std::string& id) {
    std::vector<int> out;
    out.push_back(learner_call("GET", "/api/sessions/" + id, {}, token).status);
    out.push_back(learner_call("GET", "/api/sessions/" + id + "/q/p1", {}, token).status);
    out.push_back(answer(token, id, "p3"));
    out.push_back(learner_call("POST", "/api/sessions/" + id + "/goto", R"({"index":1})", token).status);
    out.push_back(learner_call("POST", "/api/sessions/" + id + "/submit", {}, token).status);
    out.push_back(learner_call("GET", "/api/results/" + id, {}, token).status);
    return out;
  }

  void cloud_names_seat_one(Json seat) {
    cloud.set_centre("ada",
                     testing::fake_centre(Json::array({std::move(seat), testing::fake_seat("s2", 2)})));
    run(sync::run_check_in(app));
  }
};

TEST_F(OwnerEraTest, ACaseChangeKeepsEveryRoutesViewOfHerOwnExams) {
  start_server();
  store(adas_exam("ada-done", false));
  const std::string first = signed_in("ada.k", kAdaPin);
  const std::string running = started(first);
  const View before = view_of(first);
  ASSERT_EQ(before.current, running);
  ASSERT_EQ(before.results, std::vector<std::string>{"ada-done"});

  // The cloud brings seat 1 back as "Ada.K", the same student: no change
  // of hands.
  cloud_names_seat_one(seat_one("Ada.K", "stu-ada.k", "Ada King"));
  ASSERT_EQ(seat("s1")->username, "Ada.K");
  EXPECT_EQ(seat("s1")->ownerEra, 0);
  EXPECT_TRUE(pin_works("s1", kAdaPin));
  EXPECT_EQ(session(running).status, "in_progress");

  // Her sign-in stands, and one made now (under the stored "Ada.K") sees
  // the same.
  EXPECT_EQ(view_of(first), before);
  const std::string again = signed_in("ada.k", kAdaPin);
  EXPECT_EQ(view_of(again), before);
  EXPECT_EQ(session_routes(again, "ada-done").back(), 200);
  EXPECT_EQ(learner_call("GET", "/api/sessions/" + running, {}, again).status, 200);

  // A new start closes her running exam: one runs, never two.
  const std::string next = started(again);
  EXPECT_EQ(session(running).status, "auto_submitted");
  EXPECT_EQ(count("seatId = 's1' AND status = 'in_progress'"), 1);
  EXPECT_EQ(view_of(again).current, next);
}

TEST_F(OwnerEraTest, ANewStudentUnderTheSameUsernameReachesNothingOfTheFormerOnes) {
  start_server();
  store(adas_exam("ada-done", false));
  const std::string ada = signed_in("ada.k", kAdaPin);
  const std::string running = started(ada);

  // The cloud gives seat 1 to another student, who keeps the username.
  cloud_names_seat_one(seat_one("ada.k", "stu-adaeze", "Adaeze New"));
  EXPECT_EQ(seat("s1")->ownerEra, 1);
  EXPECT_EQ(learner_call("GET", "/api/me", {}, ada).status, 401);
  EXPECT_EQ(session(running).status, "auto_submitted");
  const db::Session done_before = session("ada-done");
  const db::Session ran_before = session(running);

  records::SeatCredential pin = run(commands::reset_pin(app, "s1", false));
  const std::string adaeze = signed_in("ada.k", pin.pin.expose());
  EXPECT_EQ(view_of(adaeze), (View{.current = nullptr, .heartbeat = nullptr}));
  for (const std::string& id : {std::string("ada-done"), running}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(session_routes(adaeze, id), std::vector<int>(6, 403));
  }
  EXPECT_EQ(session("ada-done"), done_before);
  EXPECT_EQ(session(running), ran_before);

  // Her own exam is hers.
  const std::string own = started(adaeze);
  EXPECT_EQ(session(own).ownerEra, 1);
  EXPECT_EQ(view_of(adaeze).current, own);
}

// A store written before eras were kept (schema version 2): seat 1 Ada's,
// who has a finished and a running exam there, and a finished exam of the
// seat's former owner. Opened now, her views are what they were.
TEST_F(OwnerEraTest, AnOlderStoreOpensAndItsLearnersSeeWhatTheySaw) {
  testing::TempDir older;
  {
    auto conn = db::open_connection(older.file("vellix.db"), false);
    db::run_migrations(*conn, {db::migrations()[0], db::migrations()[1]});
    ASSERT_EQ(db::user_version(*conn), 2);
    testing::write_pack(*conn,
                        {.subject = "Physics", .questions = testing::questions_of(testing::numbered("p", 3))},
                        app->data_key);
    conn->exec("INSERT INTO Setting (key, value) VALUES ('mode', 'centre'), ('setupDone', '1')");
    SQLite::Statement seat(
        *conn,
        "INSERT INTO Seat (id, number, studentId, username, fullName, pinHash, updatedAt) "
        "VALUES ('s1', 1, 'stu-ada.k', 'ada.k', 'Ada King', ?1, '2026-01-05T08:00:00.000Z')");
    seat.bind(1, crypto::hash_pin(kAdaPin));
    seat.exec();
    for (db::Session s :
         {adas_exam("ada-done", false), adas_exam("ada-run", true), adas_exam("bo-done", false)}) {
      if (s.id == "bo-done") s.username = "bo";
      SQLite::Statement row(
          *conn,
          "INSERT INTO Session (id, surface, seatId, username, displayName, configJson, "
          "questionIdsJson, startedAt, durationSec, status, submittedAt, resultJson) VALUES "
          "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
      row.bind(1, s.id);
      row.bind(2, s.surface);
      row.bind(3, *s.seatId);
      row.bind(4, *s.username);
      row.bind(5, *s.displayName);
      row.bind(6, s.configJson);
      row.bind(7, s.questionIdsJson);
      row.bind(8, s.startedAt);
      row.bind(9, static_cast<int64_t>(s.durationSec));
      row.bind(10, s.status);
      if (s.submittedAt) row.bind(11, *s.submittedAt);
      if (s.resultJson) row.bind(12, *s.resultJson);
      row.exec();
    }
  }
  app = app_in(older);
  run(db::set_setting(app->db, db::setting::kMode, "centre"));
  EXPECT_EQ(run(app->db.read([](db::Connection& c) { return db::user_version(c); })), 3);
  EXPECT_EQ(session("ada-run").ownerEra, 0);
  start_server();

  const std::string ada = signed_in("ada.k", kAdaPin);
  EXPECT_EQ(view_of(ada), (View{.current = "ada-run",
                                .heartbeat = "ada-run",
                                .results = {"ada-done"},
                                .recent = {"ada-done"},
                                .practices = 1}));
  EXPECT_EQ(session_routes(ada, "bo-done"), std::vector<int>(6, 403));
  EXPECT_EQ(answer(ada, "ada-run", "p2"), 200);
}

}  // namespace
}  // namespace vellix::centre::handover
