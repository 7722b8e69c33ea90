// The learner profile and results routes over real HTTP: which finished
// exams are listed and in what order, the exact /api/me reply, and one
// result with its corrections.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "exam/open_pack.hpp"
#include "records/centre.hpp"
#include "server/exam_fixture.hpp"

namespace vellix::server::testing {
namespace {

using json = nlohmann::json;
using vellix::testing::numbered;
using vellix::testing::questions_of;

// Stored result used by every finished session here: one Physics subject with 1 of 2 right,
// scoring 50, and no corrections.
constexpr char kResult[] =
    R"({"bySubject":[{"name":"Physics","right":1,"total":2,"score":50}],"total":50,"outOf":100,)"
    R"("correct":1,"wrong":1,"unanswered":0,"theoryPending":0,"corrections":[]})";

// Gives the "id" of each array element in array order, so a list's order can be compared.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const auto& r : list) ids.push_back(r["id"].get<std::string>());
  return ids;
}

// Expected ids in the stored two-digit form: 5 gives "r05" and 12 gives "r12".
std::vector<std::string> ids(std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back(fmt::format("r{:02}", n));
  return out;
}

// A fresh seat gets an empty `recent` array and a results body of exactly "[]".
TEST_F(LearnerApiTest, RecentAndAllResultsNewestFirstOfThisSeatOnly) {
  const std::string ada = learner("ada", "1111");
  EXPECT_EQ(json::parse(call("GET", "/api/me", ada).body)["recent"], json::array());
  EXPECT_EQ(call("GET", "/api/results", ada).body, "[]");

  // Twelve finished learner exams of the seat, stored out of order; the
  // second ended by the timekeeper.
  for (int n : {5, 1, 12, 7, 2, 9, 3, 11, 4, 8, 10, 6}) {
    // An id and its end time share n, so r12 ended at 10:12 and is the newest. r02 is stored as
    // auto_submitted, and the lists below show it counts like a submitted exam.
    insert(session_of(fmt::format("r{:02}", n), "learn", "seat-a", n == 2 ? "auto_submitted" : "submitted",
                      fmt::format("2026-02-01T10:{:02}:00.000Z", n), kResult));
  }
  // Never listed: a running exam, the desktop's, another seat's.
  insert(session_of("running", "learn", "seat-a", "in_progress", std::nullopt, std::nullopt));
  // Both end at 11:00, later than every r-session, so either would lead the lists if it were
  // wrongly included.
  insert(session_of("desk", "me", std::nullopt, "submitted", "2026-02-01T11:00:00.000Z", kResult));
  insert(session_of("other", "learn", "seat-b", "submitted", "2026-02-01T11:00:00.000Z", kResult));

  Reply me = call("GET", "/api/me", ada);
  EXPECT_EQ(me.status, 200u);
  EXPECT_EQ(me.header("Content-Type"), "application/json");
  // `recent` holds the ten newest, 12 down to 3, while /api/results holds all twelve.
  EXPECT_EQ(ids_of(json::parse(me.body)["recent"]), ids({12, 11, 10, 9, 8, 7, 6, 5, 4, 3}));
  Reply all = call("GET", "/api/results", ada);
  EXPECT_EQ(all.status, 200u);
  EXPECT_EQ(ids_of(json::parse(all.body)), ids({12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));

  // One of the ten newest no longer reads: left out, and the eleventh
  // newest does not move up.
  exec("UPDATE Session SET resultJson = 'not json' WHERE id = 'r07'");
  // Nine remain, not ten: r02 is not pulled in. The ten newest are taken first, and unreadable
  // ones are dropped from them afterwards.
  EXPECT_EQ(ids_of(json::parse(call("GET", "/api/me", ada).body)["recent"]),
            ids({12, 11, 10, 9, 8, 6, 5, 4, 3}));
  EXPECT_EQ(ids_of(json::parse(call("GET", "/api/results", ada).body)),
            ids({12, 11, 10, 9, 8, 6, 5, 4, 3, 2, 1}));
}

TEST_F(LearnerApiTest, ProfileAndResultsListAsExactBytes) {
  // Of these fields, only the name shows up in the /api/me reply.
  rt.block_on(db::set_json_setting(app->db, db::setting::kCentre,
                                   records::CentreStored{.id = "c1",
                                                         .name = "Lekki Study Centre",
                                                         .state = "Lagos",
                                                         .phone = "0800",
                                                         .ownerUsername = "owner"}));
  // The class name and the pending spelling request reappear under `owner` and `spellingRequest`.
  exec(R"(UPDATE Seat SET className = 'SS3', spellingJson = '{"newName":"Bola Adeyemi","status":"pending"}')"
       " WHERE id = 'seat-b'");
  const std::string bola = learner("bola", "2222");
  insert(session_of("done", "learn", "seat-b", "submitted", "2026-02-01T10:30:00.000Z", kResult));

  // In /api/me a recent entry's members come out in alphabetical order. `displayName` is the
  // seat's current full name, not the pending new name.
  const std::string recent =
      R"({"at":"2026-02-01T10:30:00.000Z","displayName":"Bola Ade","exam":"jamb","id":"done","minutes":10,)"
      R"("origin":"here","outOf":100,"ownerEra":0,"seatId":"seat-b","subjects":[{"name":"Physics","right":1,"score":50,)"
      R"("total":2}],"theoryPending":0,"total":50,"uploaded":false,"username":"bola","year":null})";
  EXPECT_EQ(
      call("GET", "/api/me", bola).body,
      R"({"centreName":"Lekki Study Centre","recent":[)" + recent +
          R"(],"seat":{"id":"seat-b","lastPracticeAt":"2026-02-01T09:00:00.000Z","number":2,)"
          R"("owner":{"assignedAt":"2026-01-05T08:00:00.000Z","assignedBy":"owner","className":"SS3",)"
          R"("fullName":"Bola Ade","studentId":"st-seat-b","username":"bola"},"ownerEra":0,"pinLockedUntil":null,)"
          R"("pinSet":true,"practices":1,"spellingRequest":{"newName":"Bola Adeyemi","status":"pending"}}})");
  // The list keeps the record's own member order.
  EXPECT_EQ(call("GET", "/api/results", bola).body,
            R"([{"id":"done","at":"2026-02-01T10:30:00.000Z","exam":"jamb","year":null,)"
            R"("subjects":[{"name":"Physics","score":50,"right":1,"total":2}],"total":50,"outOf":100,)"
            R"("minutes":10,"username":"bola","displayName":"Bola Ade","seatId":"seat-b","uploaded":false,)"
            R"("theoryPending":0,"origin":"here","ownerEra":0}])");

  // Without a stored centre, and for a seat whose owner has gone since the
  // sign-in.
  const std::string ada = learner("ada", "1111");
  // With no centre stored, `centreName` is the empty string rather than null or missing.
  exec("DELETE FROM Setting WHERE key = 'centre'");
  // The sign-in from before still works after the owner columns are cleared, and the reply's
  // `owner` becomes null.
  exec(
      "UPDATE Seat SET username = NULL, fullName = NULL, studentId = NULL, assignedAt = NULL, "
      "assignedBy = NULL WHERE id = 'seat-a'");
  json me = json::parse(call("GET", "/api/me", ada).body);
  EXPECT_EQ(me["centreName"], "");
  EXPECT_TRUE(me["seat"]["owner"].is_null()) << me;
  EXPECT_TRUE(me["seat"]["spellingRequest"].is_null()) << me;
}

TEST_F(LearnerApiTest, OneResultWithItsPicturesAsPathsOfThisServer) {
  const std::string kFetched = "https://cdn.example.org/q/photo.PNG";
  const std::string kMissing = "https://cdn.example.org/q/missing.png";
  // Three cases: p1's picture is on disk, p2's is not, and p3 has none.
  store_pack(
      {.subject = "Physics",
       .questions = {{.id = "p1", .imageUrl = kFetched}, {.id = "p2", .imageUrl = kMissing}, {.id = "p3"}}});
  std::filesystem::create_directories(app->pictures_dir);
  // Only the file's presence under the name derived from the address matters, not its content.
  std::ofstream(app->pictures_dir / exam::picture_file_name(kFetched)) << "png";
  const std::string ada = learner("ada", "1111");
  json view = start_exam(ada, kPhysics);
  const std::string id = view["id"];

  // In progress: the session's view, with no result, and no timer started.
  ASSERT_TRUE(app->timer_stop(id));
  Reply running = call("GET", fmt::format("/api/results/{}", id), ada);
  EXPECT_EQ(running.status, 200u);
  EXPECT_TRUE(json::parse(running.body)["result"].is_null());
  EXPECT_EQ(app->timer_elapsed(id, -1), -1);

  ASSERT_EQ(call("POST", fmt::format("/api/sessions/{}/submit", id), ada).status, 200u);
  Reply r = call("GET", fmt::format("/api/results/{}", id), ada);
  EXPECT_EQ(r.status, 200u);
  std::map<std::string, json> pictures;
  const json result = json::parse(r.body)["result"];
  // Maps each correction's questionId to its imageUrl.
  for (const auto& c : result["corrections"]) pictures[c["questionId"].get<std::string>()] = c["imageUrl"];
  // A picture found on disk is served as a path under /assets/. One not on disk keeps its original
  // address, and a question without a picture stays null.
  EXPECT_EQ(pictures["p1"], "/assets/" + exam::picture_file_name(kFetched));
  EXPECT_EQ(pictures["p2"], kMissing);
  EXPECT_TRUE(pictures["p3"].is_null());
  // The stored result keeps the addresses as they were.
  EXPECT_NE(row(id).resultJson->find(kFetched), std::string::npos);

  // An exam written elsewhere has no session here: 404, and no cloud call.
  exec(
      R"(INSERT INTO RemoteExam (id, at, json, updatedAt) VALUES ('remote-1', '2026-02-01T10:00:00.000Z', '{}', '2026-02-01T10:00:00.000Z'))");
  // remote-1 exists only as a RemoteExam row.
  Reply remote = call("GET", "/api/results/remote-1", ada);
  EXPECT_EQ(remote.status, 404u);
  EXPECT_EQ(remote.body, R"({"code":"NOT_FOUND","error":"Exam not found."})");
}

}  // namespace
}  // namespace vellix::server::testing
