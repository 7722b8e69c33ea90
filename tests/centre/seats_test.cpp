// The seat list, seat assignment, the username check and spelling requests,
// against a real store and the in-process fake cloud.

#include "centre/seats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "centre_fixture.hpp"
#include "commands/centre_commands.hpp"
#include "records/json_form.hpp"

namespace vellix::centre {
namespace {

using testing::Json;

// Builds one row to assign; the class is passed through as given, so a blank or padded class
// reaches seat_assign_rows unchanged and the cases below show what becomes of it.
records::NewOwner owner(std::string seat, std::string full, std::string user,
                        std::optional<std::string> cls = std::nullopt) {
  return {
      .seatId = std::move(seat), .fullName = std::move(full), .username = std::move(user), .className = cls};
}

TEST(SeatAssignRowsTest, RowsAreTrimmedLowerCasedAndBlankClassesLeftOut) {
  struct Case {
    records::NewOwner in;
    std::string sent;  // the row as JSON
  };
  // Traced: " ADA " is sent as "ada", and a no-break space and a tab around "ÉMILE" are trimmed,
  // with É lowered to é. Only the username and full name are trimmed, and the full name keeps its
  // inner double space. The seat id " s5 " and a non-blank class " SS2 " keep their spaces, while
  // a class of spaces or an empty class is left out of the JSON.
  const std::vector<Case> cases = {
      {owner("s1", " Ada  King ", " ADA "), R"({"seatId":"s1","fullName":"Ada  King","username":"ada"})"},
      {owner("s2", "Émile", "\u00a0ÉMILE\t"), R"({"seatId":"s2","fullName":"Émile","username":"émile"})"},
      {owner("s3", "B", "b", "   "), R"({"seatId":"s3","fullName":"B","username":"b"})"},
      {owner("s4", "C", "c", ""), R"({"seatId":"s4","fullName":"C","username":"c"})"},
      {owner(" s5 ", "D", "d", " SS2 "),
       R"({"seatId":" s5 ","fullName":"D","username":"d","className":" SS2 "})"},
  };
  for (const auto& c : cases) {
    std::vector<records::NewOwner> out = seat_assign_rows({c.in});
    // One row in, one row out: none of these rows is refused or dropped.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(json_form::to_text(out[0]), c.sent);
  }
  // Absent and null read alike from the command's argument.
  auto read = json_form::from_value<std::vector<records::NewOwner>>(json_form::parse(
      R"([{"seatId":"a","fullName":"A","username":"a"},{"seatId":"b","fullName":"B","username":"b","className":null}])"));
  // Neither printed row has a className key, so an unset class is left out rather than written as
  // null.
  EXPECT_EQ(json_form::to_text(seat_assign_rows(read)),
            R"([{"seatId":"a","fullName":"A","username":"a"},{"seatId":"b","fullName":"B","username":"b"}])");
}

// Blocks on the assignment and gives the credentials it returns; the tests that expect a refusal
// use outcome instead.
class SeatsTest : public testing::CentreFixture {
 protected:
  std::vector<records::SeatCredential> assign(std::vector<records::NewOwner> rows) {
    return run(commands::assign_seats(app, std::move(rows)));
  }
};

// Each seat counts the finished exams of its owner now (any letter case of
// the name): not a former owner's, not a running one.
TEST_F(SeatsTest, ListCountsFinishedSessionsInNumberOrder) {
  // With no seat stored, the list prints as an empty JSON array.
  EXPECT_EQ(json_form::to_text(run(commands::seats(app))), "[]");
  // Numbers 2, 1 and 3 are stored in id order sa, sb, sc, so only sorting by number gives the
  // order sb, sa, sc checked below.
  db::Seat a{.id = "sa", .number = 2, .username = "ada", .fullName = "Ada"};
  db::Seat b{.id = "sb", .number = 1};
  db::Seat c{.id = "sc", .number = 3};
  run(db::upsert_seats(app->db, {a, b, c}));
  // Starts from a session finished at a fixed time, then puts it on a seat with an owner, a status
  // and a start time; an in_progress one loses its submittedAt.
  auto on_seat = [](std::string id, std::optional<std::string> seat, std::string status, std::string started,
                    std::string username = "ada") {
    db::Session s = finished(std::move(id), "2026-03-01T10:00:00.000Z");
    s.seatId = std::move(seat);
    s.username = std::move(username);
    s.surface = "learner";
    s.status = std::move(status);
    s.startedAt = std::move(started);
    if (s.status == "in_progress") s.submittedAt.reset();
    return s;
  };
  // For sa, owned by ada, session 1 and session 2 (user "Ada", auto_submitted) count. Session 6 is
  // bo's, session 3 on sc is still running, session 4 is on a seat that is not stored and session
  // 5 is on no seat, so none of these four counts.
  store(on_seat("1", "sa", "submitted", "2026-03-01T09:00:00.000Z"));
  store(on_seat("2", "sa", "auto_submitted", "2026-03-02T09:00:00.000Z", "Ada"));
  store(on_seat("6", "sa", "submitted", "2026-03-06T09:00:00.000Z", "bo"));
  store(on_seat("3", "sc", "in_progress", "2026-03-03T09:00:00.000Z"));
  store(on_seat("4", "gone", "submitted", "2026-03-04T09:00:00.000Z"));
  store(on_seat("5", std::nullopt, "submitted", "2026-03-05T09:00:00.000Z"));

  std::vector<records::SeatView> views = run(commands::seats(app));
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].id, "sb");
  EXPECT_EQ(views[1].id, "sa");
  EXPECT_EQ(views[1].practices, 2);
  // The last practice is session 2's start, not the later start of session 6, which belongs to bo.
  EXPECT_EQ(views[1].lastPracticeAt, "2026-03-02T09:00:00.000Z");
  EXPECT_EQ(views[2].id, "sc");
  EXPECT_EQ(views[2].practices, 0);
  // sc has no owner and only a running exam, so it has no count and no date.
  EXPECT_EQ(views[2].lastPracticeAt, std::nullopt);
  EXPECT_EQ(views[0].practices, 0);
}

TEST_F(SeatsTest, SignedOutNeedsPasswordAndSendsNothing) {
  // With no signed-in centre the command answers NEEDS_PASSWORD, and no request reaches the fake
  // cloud.
  EXPECT_EQ(outcome(commands::assign_seats(app, {owner("s1", "A", "a")})), "NEEDS_PASSWORD");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(SeatsTest, AssignSendsMappedRowsAndGivesEachSeatItsOwnPin) {
  seated_centre(
      Json::array({testing::fake_seat("s1", 1), testing::fake_seat("s2", 2), testing::fake_seat("s3", 3)}));
  // Forgets the requests made while seating the centre, so only the assignment's requests are
  // counted.
  cloud.clear_requests();
  std::vector<records::SeatCredential> got =
      assign({owner("s2", " Émile Zola ", " EMILE.Z ", " SS2 "), owner("s1", "Bo", "BOB", "  ")});

  // Both rows go in one desktopSeatsAssign call, with the device id as d and the rows as r in the
  // order given. The usernames are trimmed and lowered, " SS2 " keeps its spaces and the blank
  // class is left out.
  auto sent = cloud.requests("desktopSeatsAssign");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].variables["d"], app->device_id);
  EXPECT_EQ(sent[0].variables["r"], Json::parse(R"([
      {"seatId":"s2","fullName":"Émile Zola","username":"emile.z","className":" SS2 "},
      {"seatId":"s1","fullName":"Bo","username":"bob"}])"));

  // The credentials follow the reply's order, which here echoes the request: s2, then s1.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seat.id, "s2");
  ASSERT_TRUE(got[0].seat.owner);
  EXPECT_EQ(got[0].seat.owner->username, "emile.z");
  EXPECT_EQ(got[0].seat.owner->className, " SS2 ");
  EXPECT_TRUE(got[0].seat.pinSet);
  EXPECT_EQ(got[1].seat.id, "s1");
  EXPECT_EQ(got[1].seat.owner->className, std::nullopt);
  for (const auto& c : got) {
    // Each PIN is checked against the hash stored for its seat.
    EXPECT_TRUE(pin_works(c.seat.id, c.pin.expose()));
    EXPECT_TRUE(c.websitePassword && c.websitePassword->expose().starts_with("web-"));
    EXPECT_EQ(c.note, std::nullopt);
  }
  // s3 was not in the rows, so it gets no PIN hash.
  EXPECT_FALSE(seat("s3")->pinHash);
  // One usage line per seat, in reply order, carrying the new username.
  EXPECT_EQ(usage_lines(), (std::vector<std::string>{R"(seat_assigned/s2/{"username":"emile.z"})",
                                                     R"(seat_assigned/s1/{"username":"bob"})"}));
  auto lines = activity_texts();
  // Only the last two activity lines are checked, as earlier ones may already be there.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "Seat 2 given to Émile Zola.");
  EXPECT_EQ(lines.back(), "Seat 1 given to Bo.");

  // An empty list is still sent.
  cloud.clear_requests();
  EXPECT_TRUE(assign({}).empty());
  ASSERT_EQ(cloud.requests("desktopSeatsAssign").size(), 1u);
  // The empty list goes as an empty JSON array, not as a missing variable.
  EXPECT_EQ(cloud.requests("desktopSeatsAssign")[0].variables["r"], Json::array());
}

// PINs go to the seats the cloud answers with, not to those asked for; the
// learners of a seat whose PIN is replaced are signed out.
TEST_F(SeatsTest, PinsGoToTheSeatsOfTheReply) {
  seated_centre(Json::array({testing::fake_seat("s1", 1), testing::fake_seat("s2", 2, "old", "Old Holder"),
                             testing::fake_seat("s3", 3)}));
  // old-token is a learner on s2, whose PIN the reply replaces; "other" is on s1, which the reply
  // leaves out.
  app->put_learner("old-token", LearnerSession{.seatId = "s2"});
  app->put_learner("other", LearnerSession{.seatId = "s1"});
  // Whatever is asked, the fake cloud answers with s2 and s3, while only s1 is asked for.
  fake::Fault reply;
  reply.data = Json{{"desktopSeatsAssign", Json::array({testing::fake_seat("s2", 2, "new", "New Holder"),
                                                        testing::fake_seat("s3", 3, "third")})}};
  cloud.set_fault("desktopSeatsAssign", reply);

  std::vector<records::SeatCredential> got = assign({owner("s1", "Asked", "asked")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seat.id, "s2");
  EXPECT_EQ(got[1].seat.id, "s3");
  // The faked reply gives no website password, so the credential carries none.
  EXPECT_EQ(got[0].websitePassword, std::nullopt);
  EXPECT_EQ(seat("s2")->username, "new");
  EXPECT_TRUE(pin_works("s2", got[0].pin.expose()));
  EXPECT_TRUE(pin_works("s3", got[1].pin.expose()));
  // s1 was asked for but is missing from the reply, so it stays without a PIN.
  EXPECT_FALSE(seat("s1")->pinHash);
  // old-token is signed out because its seat got a new PIN; "other" on s1 is kept.
  EXPECT_FALSE(app->find_learner("old-token"));
  EXPECT_TRUE(app->find_learner("other"));
}

// One seat named twice in the reply: the first occurrence is stored and
// gets the one PIN and the one slip; the repeat is logged and dropped.
TEST_F(SeatsTest, AReplyNamingASeatTwiceGivesItOnePinAndOneSlip) {
  seated_centre(Json::array({testing::fake_seat("s1", 1), testing::fake_seat("s2", 2)}));
  fake::Fault reply;
  reply.data =
      Json{{"desktopSeatsAssign", Json::array({testing::fake_seat("s1", 1, "first", "First Holder"),
                                               testing::fake_seat("s2", 2, "other"),
                                               testing::fake_seat("s1", 1, "second", "Second Holder")})}};
  cloud.set_fault("desktopSeatsAssign", reply);
  // Catches the log lines from here on, so the warning can be counted.
  log::Capture logged;

  std::vector<records::SeatCredential> got = assign({owner("s1", "First Holder", "first")});
  // Three seats in the reply give two credentials, because the second s1 is dropped.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seat.id, "s1");
  EXPECT_EQ(got[0].seat.owner->username, "first");
  EXPECT_EQ(got[1].seat.id, "s2");
  // The stored owner comes from the first occurrence, not from Second Holder.
  EXPECT_EQ(seat("s1")->username, "first");
  EXPECT_EQ(seat("s1")->fullName, "First Holder");
  EXPECT_TRUE(pin_works("s1", got[0].pin.expose()));
  EXPECT_EQ(usage_lines(), (std::vector<std::string>{R"(seat_assigned/s1/{"username":"first"})",
                                                     R"(seat_assigned/s2/{"username":"other"})"}));
  const auto lines = logged.lines();
  // Exactly one WARN line names the repeated seat.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("WARN ") &&
                                   l.ends_with("seat s1 named again in the reply, ignored");
                          }),
            1)
      << ::testing::PrintToString(lines);
}

// Rows whose usernames are one as sent (trimmed, lower-cased), or that name
// one seat twice, are refused before anything is marked, sent or stored.
TEST_F(SeatsTest, RowsRepeatingAUsernameOrASeatAreRefusedBeforeAnythingIsSent) {
  seated_centre(
      Json::array({testing::fake_seat("s1", 1), testing::fake_seat("s2", 2), testing::fake_seat("s3", 3)}));
  struct Case {
    std::vector<records::NewOwner> rows;
    std::string refusal;
  };
  // Usernames are compared after trimming and lowering: " ADA " matches "ada", "Bola.K\t" matches
  // "bola.k" two rows apart, and a no-break space plus É make "émile". A repeated seat that is
  // stored is named by its number (Seat 2); s9, which is not stored, is named by its id.
  const std::vector<Case> cases = {
      {{owner("s1", "Ada", "ada"), owner("s2", "Ada Too", " ADA ")}, "The username ada is in two rows."},
      {{owner("s1", "B", "bola.k"), owner("s2", "C", "chidi"), owner("s3", "D", "Bola.K\t")},
       "The username bola.k is in two rows."},
      {{owner("s1", "E", "\u00a0\u00c9MILE"), owner("s2", "E", "\u00e9mile")},
       "The username \u00e9mile is in two rows."},
      {{owner("s2", "Dan", "dan"), owner("s2", "Eve", "eve")}, "Seat 2 is in two rows."},
      {{owner("s1", "Ada", "ada"), owner("s3", "Bola", "bola"), owner("s1", "Eve", "eve")},
       "Seat 1 is in two rows."},
      {{owner("s9", "Dan", "dan"), owner("s9", "Eve", "eve")}, "Seat s9 is in two rows."},
  };
  cloud.clear_requests();
  // All cases run against one store, so a write by any earlier case would show in the checks after
  // the loop.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(commands::assign_seats(app, c.rows)), c.refusal);
  }
  EXPECT_TRUE(cloud.requests("desktopSeatsAssign").empty());
  for (const char* id : {"s1", "s2", "s3"}) {
    EXPECT_FALSE(seat(id)->username) << id;
    EXPECT_FALSE(seat(id)->pinHash) << id;
    // The seats must not even be listed in seat_write_counts: the refusal comes before any seat is
    // marked.
    EXPECT_FALSE(app->seat_write_counts().contains(id)) << id << " was marked";
  }
  EXPECT_TRUE(usage_lines().empty());
}

TEST_F(SeatsTest, UsernameCheckSendsTheTrimmedNameInItsCase) {
  cloud.add_account(
      {.id = "stu-bola", .userName = "bola", .password = "x", .firstName = "Bola", .lastName = "Ek"});
  // bola is a known account with no active seat, so it exists with its full name but is not
  // available.
  records::UsernameCheckDto known = run(commands::username_check(app, "  bola "));
  EXPECT_EQ(json_form::to_text(known),
            R"({"available":false,"exists":true,"fullName":"Bola Ek","hasActiveSeat":false,"problem":null})");
  records::UsernameCheckDto fresh = run(commands::username_check(app, " New.One "));
  EXPECT_FALSE(fresh.exists);
  EXPECT_EQ(fresh.fullName, std::nullopt);
  auto sent = cloud.requests("desktopUsernameCheck");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].variables, (Json{{"u", "bola"}}));
  // The name is trimmed but keeps its case, unlike the usernames of an assignment.
  EXPECT_EQ(sent[1].variables, (Json{{"u", "New.One"}}));
}

TEST_F(SeatsTest, SpellingRequests) {
  seated_centre(Json::array({testing::fake_seat("s1", 1, "ada.k", "Ada Kng")}));
  cloud.clear_requests();
  // The new name is trimmed before it is sent and before it is kept in the pending request, while
  // the reason goes with its spaces. The owner's full name stays "Ada Kng".
  records::SeatView view = run(commands::request_spelling(app, "s1", "  Ada King ", std::string(" typo ")));
  ASSERT_TRUE(view.spellingRequest);
  EXPECT_EQ(view.spellingRequest->newName, "Ada King");
  EXPECT_EQ(view.spellingRequest->status, "pending");
  EXPECT_EQ(view.owner->fullName, "Ada Kng");
  auto sent = cloud.requests("desktopSeatChangeRequest");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].variables, (Json{{"s", "s1"}, {"k", "spelling"}, {"n", "Ada King"}, {"r", " typo "}}));

  // A reply without requestedName: the argument as received is kept.
  fake::Fault reply;
  reply.data = Json{{"desktopSeatChangeRequest",
                     {{"id", "cr-9"},
                      {"seatId", "s1"},
                      {"kind", "spelling"},
                      {"status", "queued"},
                      {"createdAt", "2026-03-01T09:00:00.000Z"}}}};
  cloud.set_fault("desktopSeatChangeRequest", reply);
  view = run(commands::request_spelling(app, "s1", "  Ada King ", std::nullopt));
  // The status comes from the reply: queued, not pending.
  EXPECT_EQ(view.spellingRequest, (records::SpellingRequest{.newName = "  Ada King ", .status = "queued"}));
  // With no reason given, r is sent as null.
  EXPECT_EQ(cloud.requests("desktopSeatChangeRequest")[1].variables["r"], nullptr);
  // Clears the fault so the next call gets the fake cloud's own answer.
  cloud.clear_fault("desktopSeatChangeRequest");

  // A seat of the cloud's centre that this computer has not stored.
  testing::Json centre = *cloud.centre("ada");
  // s7 is added only on the cloud's side.
  centre["seats"].push_back(testing::fake_seat("s7", 7, "zed"));
  cloud.set_centre("ada", centre);
  // The answer here is "Seat not found.", yet the next check shows the cloud has already recorded
  // the request.
  EXPECT_EQ(outcome(commands::request_spelling(app, "s7", "Zed", std::nullopt)), "Seat not found.");
  EXPECT_EQ((*cloud.centre("ada"))["seats"][1]["spellingRequest"]["requestedName"], "Zed");
}

}  // namespace
}  // namespace vellix::centre
