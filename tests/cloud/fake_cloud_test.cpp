// The fake cloud itself: what later tests rely on it to check and to answer.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <fstream>
#include <map>
#include <optional>

#include "cloud/device.hpp"
#include "cloud/graphql_call.hpp"
#include "cloud/http.hpp"
#include "cloud/operations.hpp"
#include "cloud_fixture.hpp"
#include "records/check_in.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "usage/usage_log.hpp"

// Declared so the spawned fake cloud program is given the test's own environment.
extern char** environ;

namespace vellix {
namespace {

using namespace std::chrono_literals;
using cloud::Operation;
using fake::Json;
using testing::CloudTest;

// 32 hex characters, the same width as the id in the device record tests.
constexpr char kFakeDevice[] = "fedcba9876543210fedcba9876543210";

// Seed byte 9 at index 1 gives a key distinct from the one seeded with 10 in the device-binding
// test.
crypto::SigningKey fake_device_key() {
  crypto::Key32 seed{};
  seed[1] = 9;
  return crypto::SigningKey::from_seed(seed);
}

// Plain HTTP GET with a 10 s limit, used for the routes outside GraphQL: the probe, pictures and
// the control routes.
cloud::HttpResult get(const std::string& url) {
  cloud::HttpRequest req;
  req.url = url;
  req.timeout = 10s;
  return cloud::http_exchange(req);
}

// Sends the JSON as an application/json POST, the form the control routes expect.
cloud::HttpResult post(const std::string& url, const Json& body) {
  cloud::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body.dump();
  req.content_type = "application/json";
  req.timeout = 10s;
  return cloud::http_exchange(req);
}

// n chained usage entries; `break_at` (1-based) gets a wrong hash.
std::vector<Json> usage_chain(int n, int break_at = 0) {
  // Each row's prevHash is the previous row's hash (empty for seq 1), so the fake cloud can
  // recompute the chain; the seconds field holds seq as one digit, so the timestamps keep their
  // shape only for n up to 9.
  std::vector<Json> out;
  std::string prev;
  for (int seq = 1; seq <= n; ++seq) {
    db::UsageRow row{
        seq, fmt::format("2026-03-01T09:15:0{}.000Z", seq), "session_start", std::nullopt, std::nullopt, prev,
        ""};
    row.hash = usage::usage_hash(row.seq, row.at, row.kind, row.seatId, row.data, row.prevHash);
    // Flipping the first hash character between 'a' and 'b' makes only this row's stored hash
    // disagree with its recomputation; the next row chains onto the flipped value.
    if (seq == break_at) row.hash[0] = row.hash[0] == 'a' ? 'b' : 'a';
    prev = row.hash;
    out.push_back(records::usage_upload(row));
  }
  return out;
}

// Every test begins with one account, username "ada" and password "pw", which the tests log in as
// and issue tokens for.
class FakeCloudTest : public CloudTest {
 protected:
  void SetUp() override { cloud.add_account({"stu-ada", "ada", "pw", "Ada", "Obi", "ada@example.ng"}); }

  // Sends a check-in with the given device record and no usage or results under a freshly issued
  // token, and returns the refusal so its code can be compared.
  testing::Failure check_in_failure(Json device) {
    return failure(
        cloud::send_check_in(client(cloud.issue_token("ada")), records::check_in_input(device, {}, {})));
  }
};

TEST_F(FakeCloudTest, TokensAreIssuedInTurnAndRefusedOnceExpired) {
  // Tokens are named tok-N from one counter that issue_token and a successful login both advance.
  EXPECT_EQ(cloud.issue_token("ada"), "tok-1");
  EXPECT_EQ(run(cloud::desktop_login(client(), "ada", Secret("pw"))).token.expose(), "tok-2");
  EXPECT_EQ(failure(cloud::desktop_login(client(), "ada", Secret("PW"))).cloud_code, "BAD_LOGIN");
  EXPECT_EQ(failure(cloud::desktop_login(client(), "nobody", Secret("pw"))).cloud_code, "BAD_LOGIN");

  // A valid token with no centre yet gets nullopt; no token or an unknown one is refused.
  EXPECT_EQ(run(cloud::fetch_centre(client("tok-2"))), std::nullopt);
  EXPECT_EQ(failure(cloud::fetch_centre(client())).cloud_code, "UNAUTHENTICATED");
  EXPECT_EQ(failure(cloud::fetch_centre(client("tok-99"))).cloud_code, "UNAUTHENTICATED");
  // Expiry affects only tokens already issued; the next issued token works.
  cloud.expire_tokens();
  EXPECT_EQ(failure(cloud::fetch_centre(client("tok-2"))).cloud_code, "UNAUTHENTICATED");
  EXPECT_EQ(run(cloud::fetch_centre(client(cloud.issue_token("ada")))), std::nullopt) << "new tokens work";
  // The public operations need none.
  EXPECT_TRUE(run(cloud::check_username(client("tok-2"), "ada")).exists);
  run(cloud::request_password_reset(client(), "ada@example.ng"));
}

TEST_F(FakeCloudTest, AQueryThatDiffersFromItsOwnCopyIsRefused) {
  // Changing "problem" to "problems" leaves a query that still reads but no longer equals the
  // fake's own copy of the operation text, which is what BAD_QUERY checks.
  std::string text = cloud::operation_text(cloud::Operation::desktopUsernameCheck);
  text.replace(text.find("problem"), 7, "problems");
  auto call = cloud::graphql_call<records::UsernameCheckDto>(client(), text, Json{{"u", "ada"}}, false);
  testing::Failure f = failure(std::move(call));
  EXPECT_EQ(f.cloud_code, "BAD_QUERY");
}

TEST_F(FakeCloudTest, CheckInVerifiesTheDeviceRecord) {
  const auto key = fake_device_key();
  Json good = cloud::device_input(key, kFakeDevice, "lab", "0.2.0");

  Json forged = good;
  // The signature covers the original id, so swapping the id breaks verification.
  forged["deviceId"] = "00000000000000000000000000000000";  // signed for another id
  EXPECT_EQ(check_in_failure(forged).cloud_code, "BAD_DEVICE");

  // A clock an hour behind gives a correctly signed but old timestamp; its refusal shows the fake
  // checks freshness as well as the signature.
  Json stale = cloud::device_input(key, kFakeDevice, "lab", "0.2.0",
                                   testing::ManualClock(system_clock().now() - std::chrono::hours(1)));
  EXPECT_EQ(check_in_failure(stale).cloud_code, "BAD_DEVICE");

  // The client writes as many fraction digits as its clock reading needs:
  // none, 3, 6 or 9.
  const auto second = std::chrono::floor<std::chrono::seconds>(system_clock().now());
  // Adding 0ns turns each element into nanoseconds, so the braced list has one type.
  for (auto fraction : {0ns, 120ms + 0ns, 123456us + 0ns, 123456789ns}) {
    Json at = cloud::device_input(key, kFakeDevice, "lab", "0.2.0", testing::ManualClock(second + fraction));
    SCOPED_TRACE(at["timestamp"].get<std::string>());
    // run fails the test on a refusal, so reaching the end means every digit count was accepted.
    run(cloud::send_check_in(client(cloud.issue_token("ada")), records::check_in_input(at, {}, {})));
  }

  auto reply =
      run(cloud::send_check_in(client(cloud.issue_token("ada")), records::check_in_input(good, {}, {})));
  // No usage entries were sent, so the acknowledged seq is 0 and the empty chain counts as intact.
  EXPECT_EQ(reply.kind, "personal");
  EXPECT_EQ(reply.student->userName, "ada");
  EXPECT_EQ(reply.usageAckSeq, 0);
  EXPECT_TRUE(reply.usageChainOk);
}

TEST_F(FakeCloudTest, CheckInRecomputesTheUsageChainAndAnswersAsQueued) {
  const auto token = cloud.issue_token("ada");
  const Json device = cloud::device_input(fake_device_key(), kFakeDevice, "lab", "0.2.0");
  auto send = [&](std::vector<Json> usage, std::vector<Json> results) {
    return run(cloud::send_check_in(client(token),
                                    records::check_in_input(device, std::move(usage), std::move(results))));
  };
  // Entries seq 1 and 2 start the chain the fake then holds.
  auto first_two = usage_chain(2);
  auto reply = send(first_two, {testing::result_upload_of("s-1"), testing::result_upload_of("s-2")});
  EXPECT_TRUE(reply.usageChainOk);
  EXPECT_EQ(reply.usageAckSeq, 2);
  ASSERT_EQ(reply.results.size(), 2u);
  EXPECT_EQ(reply.results[0].clientSessionId, "s-1");

  // The same session again keeps its server id; the chain goes on from seq 2.
  auto all = usage_chain(3);
  auto again = send({all[2]}, {testing::result_upload_of("s-1")});
  EXPECT_TRUE(again.usageChainOk);
  EXPECT_EQ(again.usageAckSeq, 3);
  EXPECT_EQ(again.results.at(0).serverSessionId, reply.results[0].serverSessionId);

  // A changed entry breaks the chain.
  EXPECT_FALSE(send(usage_chain(3, 2), {}).usageChainOk);

  // Queued answers go out once; knobs hold until changed.
  cloud.set_check_in_kind("centre");
  cloud.queue_theory_marks(Json::array({{{"clientSessionId", "s-1"},
                                         {"questionId", "q9"},
                                         {"score", 4.5},
                                         {"reason", nullptr},
                                         {"isCorrect", false},
                                         {"subjectScores", Json::array()}}}));
  cloud.queue_other_results(Json::array({{{"id", "r-1"},
                                          {"at", "2026-03-01T09:00:00Z"},
                                          {"exam", "jamb"},
                                          {"year", nullptr},
                                          {"subjects", Json::array()},
                                          {"total", 1},
                                          {"outOf", 2},
                                          {"minutes", 3},
                                          {"correct", 1},
                                          {"wrong", 1},
                                          {"unanswered", 0},
                                          {"theoryPending", 0},
                                          {"origin", "web"}}}));
  // With acks withheld, the uploaded s-3 is received (the count at 338 includes it) but has no
  // entry in the reply.
  cloud.withhold_acks(true);
  cloud.set_usage_ack_seq(7);
  auto queued = send({}, {testing::result_upload_of("s-3")});
  EXPECT_EQ(queued.kind, "centre");
  EXPECT_EQ(queued.theoryMarks.size(), 1u);
  EXPECT_EQ(queued.otherResults.size(), 1u);
  EXPECT_TRUE(queued.results.empty());
  // The ack seq is the value set by hand, not the chain's last seq.
  EXPECT_EQ(queued.usageAckSeq, 7);
  // A second check-in finds the queued marks and results already sent out, so both lists are
  // empty.
  auto after = send({}, {});
  EXPECT_TRUE(after.theoryMarks.empty());
  EXPECT_TRUE(after.otherResults.empty());
  // Four results: s-1 and s-2, s-1 again and s-3. Six usage entries: 2, then 1, then the 3 of the
  // broken chain.
  EXPECT_EQ(cloud.received_results().size(), 4u);
  EXPECT_EQ(cloud.received_usage().size(), 6u);
}

TEST_F(FakeCloudTest, VariablesOfTheWrongShapeAreRefusedNamingTheMember) {
  const Json device = cloud::device_input(fake_device_key(), kFakeDevice, "lab", "0.2.0");
  // What the client sends, per operation; each case spoils one member.
  const std::map<Operation, Json> valid = {
      {Operation::desktopLogin, {{"u", "ada"}, {"p", "pw"}}},
      {Operation::registerAccount, {{"i", testing::register_input("bola", "longpass1")}}},
      {Operation::desktopCentre, Json::object()},
      {Operation::desktopCentreCreate, {{"i", {{"name", "N"}, {"state", "Lagos"}, {"phone", "080"}}}}},
      {Operation::desktopSeatsAssign,
       {{"d", kFakeDevice},
        {"r", Json::array({{{"seatId", "s1"},
                            {"fullName", "Chidi Eze"},
                            {"username", "chidi"},
                            {"className", "JSS1"}}})}}},
      {Operation::desktopSeatChangeRequest,
       {{"s", "s1"}, {"k", "spelling"}, {"n", "Chidi Ezeh"}, {"r", nullptr}}},
      {Operation::desktopCheckIn,
       {{"i", records::check_in_input(device, usage_chain(1), {testing::result_upload_of("s-1")})}}},
  };
  // An empty optional marks a case that deletes the member instead of setting it.
  const std::optional<Json> removed;
  // pointer is a JSON Pointer into the valid variables and member is the form the refusal uses, so
  // "/i/results/0/grade" is reported as i.results[0].grade; the value 1 << 31 is 2147483648, one
  // above the largest signed 32-bit integer, and the two timestamps break the fraction-length and
  // +00:00 rules.
  struct Case {
    Operation op;
    const char* pointer;        // where in the valid variables
    std::optional<Json> value;  // what goes there; none: the member is left out
    const char* member;         // the member the refusal names
  } cases[] = {
      // Unknown members and variables.
      {Operation::desktopCentreCreate, "/i/email", "c@x.ng", "i.email"},
      {Operation::desktopSeatsAssign, "/r/0/seat", 4, "r[0].seat"},
      {Operation::registerAccount, "/i/referrer", "a friend", "i.referrer"},
      {Operation::desktopCheckIn, "/i/device/os", "linux", "i.device.os"},
      {Operation::desktopCheckIn, "/i/results/0/grade", "A", "i.results[0].grade"},
      {Operation::desktopCentre, "/d", kFakeDevice, "d"},
      // Required members and variables.
      {Operation::desktopLogin, "/p", removed, "p"},
      {Operation::desktopLogin, "/u", nullptr, "u"},
      {Operation::registerAccount, "/i/phoneNumber", removed, "i.phoneNumber"},
      {Operation::desktopCheckIn, "/i/device/appVersion", removed, "i.device.appVersion"},
      {Operation::desktopCheckIn, "/i/results/0/answers/0/answer", removed, "i.results[0].answers[0].answer"},
      {Operation::desktopCheckIn, "/i/results/0/subjects/0", nullptr, "i.results[0].subjects[0]"},
      // Scalar types, nullable or not.
      {Operation::desktopSeatChangeRequest, "/n", 5, "n"},
      {Operation::desktopSeatChangeRequest, "/r", Json::array({"too long"}), "r"},
      {Operation::registerAccount, "/i/isSchoolOwner", "true", "i.isSchoolOwner"},
      {Operation::desktopCheckIn, "/i/results/0/timeSpentMin", "lots", "i.results[0].timeSpentMin"},
      {Operation::desktopCheckIn, "/i/results/0/timeSpentMin", 1.5, "i.results[0].timeSpentMin"},
      {Operation::desktopCheckIn, "/i/results/0/timeSpentMin", std::int64_t{1} << 31,
       "i.results[0].timeSpentMin"},
      {Operation::desktopCheckIn, "/i/results/0/scores/0/score", "75", "i.results[0].scores[0].score"},
      // Input objects and lists.
      {Operation::desktopCheckIn, "/i/usage/0", Json::array({1, "at"}), "i.usage[0]"},
      {Operation::desktopCheckIn, "/i/usage/0/seq", "1", "i.usage[0].seq"},
      {Operation::desktopCheckIn, "/i/results", Json::object(), "i.results"},
      // The service's own rules.
      {Operation::desktopSeatsAssign, "/r/0/className", nullptr, "r[0].className"},
      {Operation::desktopCheckIn, "/i/packs", Json::array({"jamb-maths"}), "i.packs"},
      {Operation::desktopCheckIn, "/i/device/timestamp", "2026-03-01T09:15:02.1234+00:00",
       "i.device.timestamp"},
      {Operation::desktopCheckIn, "/i/device/timestamp", "2026-03-01T09:15:02.123Z", "i.device.timestamp"},
  };
  const std::string token = cloud.issue_token("ada");
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", cloud::operation_name(c.op), c.pointer));
    // A fresh copy of the valid variables per case, so exactly one member is spoiled.
    Json vars = valid.at(c.op);
    const Json::json_pointer at(c.pointer);
    if (c.value) {
      // Assigning through a JSON pointer creates members that do not exist, which is how the
      // unknown-member cases are built.
      vars[at] = *c.value;
    } else {
      // Deletes by key from the parent; every removal case points into an object.
      vars[at.parent_pointer()].erase(at.back());
    }
    // The reply type is plain Json because every case is expected to be refused.
    testing::Failure f = failure(cloud::graphql_call<Json>(client(token), cloud::operation_text(c.op), vars,
                                                           cloud::uses_long_client(c.op)));
    EXPECT_EQ(f.cloud_code, "BAD_USER_INPUT");
    // The text must name the member in the form at "member":, so a refusal that names only the
    // operation fails here.
    EXPECT_NE(f.text.find(fmt::format("at \"{}\":", c.member)), std::string::npos) << f.text;
  }
  // Refused before anything ran.
  EXPECT_EQ(cloud.centre("ada"), std::nullopt);
  EXPECT_TRUE(cloud.received_results().empty());
  EXPECT_TRUE(cloud.received_usage().empty());
}

// One request on a fresh connection, as bytes: the status and the body.
std::pair<int, std::string> raw_exchange(std::uint16_t port, const std::string& request) {
  // Bypasses the HTTP client so the test controls every header byte, including a Content-Type that
  // is missing or malformed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A 10 s receive limit ends the read loop even if the server never closes the connection.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    // Reads until the peer closes (recv returns 0), fails or times out; the requests here ask for
    // Connection: close, so the server's close ends the loop.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto body = reply.find("\r\n\r\n");
  // Status 0 with the raw bytes means no HTTP/1.1 reply could be read, including a failed connect,
  // which leaves the reply empty.
  if (!reply.starts_with("HTTP/1.1 ") || body == std::string::npos) return {0, reply};
  // The three characters after "HTTP/1.1 " are the status; the body is everything after the first
  // blank line, with no chunk decoding.
  return {std::stoi(reply.substr(9, 3)), reply.substr(body + 4)};
}

// As the service does: a username off the rule, one username in two rows
// or a seat of no centre of the owner's refuses the whole request, and no
// seat changes.
TEST_F(FakeCloudTest, SeatAssignmentRefusesBadOrRepeatedUsernamesWhole) {
  // A centre owned by ada with two blank seats, s1 and s2, for the rows to fill.
  cloud.set_centre("ada", Json{{"id", "c1"},
                               {"name", "Hall"},
                               {"state", "Lagos"},
                               {"phone", "0800"},
                               {"ownerUsername", "ada"},
                               {"createdAt", "2026-01-01T00:00:00.000Z"},
                               {"device", nullptr},
                               {"seats", Json::array({fake::blank_seat("s1", 1), fake::blank_seat("s2", 2)})}});
  const std::string token = cloud.issue_token("ada");
  auto row = [](std::string seat, std::string user) {
    return records::NewOwner{.seatId = std::move(seat), .fullName = "Some One", .username = std::move(user)};
  };
  // A snapshot of all centres, compared after every refusal to prove no seat changed.
  const Json before = cloud.state()["centres"];
  struct Case {
    std::vector<records::NewOwner> rows;
    std::string code;
    std::string message;
  };
  const std::string rule =
      "Use 3 to 30 small letters, digits, dots, dashes or underscores, starting with a letter or digit.";
  // In the first case a valid row comes before a bad one, so the refusal is of the whole request;
  // the other bad names break one part of the rule each: a space, a capital, two characters, a
  // leading dot, 31 characters, bytes outside ASCII.
  const std::vector<Case> cases = {
      {{row("s1", "tunde"), row("s2", "tunde lawal")}, "BAD_USERNAME", rule},
      {{row("s1", "Tunde")}, "BAD_USERNAME", rule},
      {{row("s1", "ab")}, "BAD_USERNAME", rule},
      {{row("s1", ".tunde")}, "BAD_USERNAME", rule},
      {{row("s1", std::string(31, 'a'))}, "BAD_USERNAME", rule},
      {{row("s1", "\xc3\xa9mile")}, "BAD_USERNAME", rule},
      {{row("s1", "ada.k"), row("s2", "ada.k")}, "DUPLICATE_USERNAME", "The username ada.k is in two rows."},
      {{row("s1", "tunde"), row("s9", "bola")}, "NO_SEAT", "No seat s9 in this centre."},
  };
  // Every refused case must leave the centres equal to the snapshot.
  for (const Case& c : cases) {
    testing::Failure f = failure(cloud::assign_seat_owners(client(token), kFakeDevice, c.rows));
    EXPECT_EQ(f.cloud_code, c.code) << c.rows.back().username;
    EXPECT_EQ(f.text, c.message) << c.rows.back().username;
    EXPECT_EQ(cloud.state()["centres"], before) << c.rows.back().username;
  }
  // Names at the edges of the rule are taken.
  auto given = run(cloud::assign_seat_owners(client(token), kFakeDevice,
                                             {row("s1", "t0_.-"), row("s2", std::string(30, 'z'))}));
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[1].username, std::string(30, 'z'));
}

TEST_F(FakeCloudTest, AGraphqlPostMustSayItsBodyIsJson) {
  // The same valid username-check body is sent under each header, so only the Content-Type decides
  // the answer.
  const std::string body = Json{
      {"query", cloud::operation_text(Operation::desktopUsernameCheck)},
      {"variables",
       {{"u", "ada"}}}}.dump();
  // The media type is matched without regard to case, parameters after ";" are allowed with or
  // without a space, and application/jsonp or a missing header is refused with 415.
  struct Case {
    const char* header;  // the Content-Type line, or "" for none
    int status;
  } cases[] = {
      {"", 415},
      {"Content-Type: text/plain\r\n", 415},
      {"Content-Type: application/x-www-form-urlencoded\r\n", 415},
      {"Content-Type: application/jsonp\r\n", 415},
      {"Content-Type: application/json\r\n", 200},
      {"Content-Type: application/json; charset=utf-8\r\n", 200},
      {"content-type: Application/JSON;charset=UTF-8\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    auto [status, reply] = raw_exchange(
        cloud.port(), fmt::format("POST /graphql HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n"
                                  "Connection: close\r\n\r\n{}",
                                  c.header, body.size(), body));
    EXPECT_EQ(status, c.status);
    // Parsing without exceptions turns a reply that is not JSON into a discarded value, so the
    // checks below fail instead of throwing.
    const Json answer = Json::parse(reply, nullptr, false);
    if (c.status == 200) {
      EXPECT_EQ(answer["data"]["desktopUsernameCheck"]["exists"], true) << reply;
    } else {
      // A refused body still gets a GraphQL-shaped error whose code is BAD_REQUEST.
      EXPECT_EQ(answer["errors"][0]["extensions"]["code"], "BAD_REQUEST") << reply;
    }
  }
}

TEST_F(FakeCloudTest, ADeviceIdStaysWithTheKeyItFirstSignedWith) {
  crypto::Key32 seed{};
  seed[1] = 10;
  // Seed 10 at index 1 gives a second key, distinct from fake_device_key.
  const auto other_key = crypto::SigningKey::from_seed(seed);
  constexpr char kFresh[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  auto check_in = [&](const crypto::SigningKey& key, const char* id) {
    return run(
        cloud::send_check_in(client(cloud.issue_token("ada")),
                             records::check_in_input(cloud::device_input(key, id, "lab", "0.2.0"), {}, {})));
  };

  // A record that is refused binds nothing.
  const auto stale = testing::ManualClock(system_clock().now() - std::chrono::hours(1));
  // The stale record for kFresh is refused, and because a refused record binds nothing, the
  // check-in at 541 is the one that binds kFresh to other_key.
  EXPECT_EQ(
      check_in_failure(cloud::device_input(fake_device_key(), kFresh, "lab", "0.2.0", stale)).cloud_code,
      "BAD_DEVICE");
  check_in(other_key, kFresh);
  check_in(fake_device_key(), kFakeDevice);

  // Each id now belongs to its first key: the other one's valid signature is refused.
  EXPECT_EQ(check_in_failure(cloud::device_input(other_key, kFakeDevice, "lab", "0.2.0")).cloud_code,
            "BAD_DEVICE");
  EXPECT_EQ(check_in_failure(cloud::device_input(fake_device_key(), kFresh, "lab", "0.2.0")).cloud_code,
            "BAD_DEVICE");
  // The first pairings still check in, so the binding holds across check-ins.
  check_in(fake_device_key(), kFakeDevice);
  check_in(other_key, kFresh);
}

TEST_F(FakeCloudTest, ProbePicturesAndPacks) {
  struct ProbeCase {
    fake::Probe probe;
    int status;
    // "*" accepts any Date that ends in " GMT"; nullopt requires the header to be absent; any
    // other text must match exactly.
    std::optional<std::string> date;  // "*": any date
  } probes[] = {
      {{}, 405, "*"},
      {{404, fake::ProbeDate::ok}, 404, "*"},
      {{405, fake::ProbeDate::none}, 405, std::nullopt},
      {{405, fake::ProbeDate::bad}, 405, "the day after tomorrow"},
  };
  for (const auto& p : probes) {
    cloud.set_probe(p.probe);
    auto r = get(cloud.endpoint());
    EXPECT_TRUE(r.complete());
    EXPECT_EQ(r.status, p.status);
    if (p.date == "*") {
      EXPECT_TRUE(r.header("Date").value_or("").ends_with(" GMT"));
    } else {
      EXPECT_EQ(r.header("Date"), p.date);
    }
  }

  cloud.set_catalogue(
      {{.packId = "waec-bio", .exam = "waec", .subject = "Biology", .questions = 4, .pictures = 2}});
  // The reply names a pack other than the one asked for, for client tests of that mismatch.
  cloud.set_pack_id_override("another-pack");
  auto pack = run(cloud::fetch_pack(client(cloud.issue_token("ada")), kFakeDevice, "waec-bio"));
  EXPECT_EQ(pack.packId, "another-pack");
  // Only some questions carry a picture: here the one at index 1 does and the one at index 2 does
  // not.
  ASSERT_TRUE(pack.questions[1].imageUrl);
  EXPECT_FALSE(pack.questions[2].imageUrl);
  EXPECT_EQ(failure(cloud::fetch_pack(client(cloud.issue_token("ada")), kFakeDevice, "nope")).cloud_code,
            "NO_PACK");

  const std::string url = *pack.questions[1].imageUrl;
  EXPECT_EQ(get(url).status, 200);
  EXPECT_EQ(get(url).status, 200);
  // Hits are counted by file name; the picture of the question at index 1 is waec-bio-2.png.
  EXPECT_EQ(cloud.picture_hits("waec-bio-2.png"), 2);
  EXPECT_EQ(get(cloud.base_url() + "/pics/unknown.png").status, 404);

  // With pictures cut, the reply still says 200 but its body stops before the announced length.
  cloud.cut_pictures(true);
  auto cut = get(url);
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.complete()) << "the body ends before its length";
}

std::string base64(std::string_view bytes) {
  // libsodium's encoded length counts a terminating NUL, so the buffer is one longer than the
  // text.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Reads four bytes as one big-endian number: bytes 00 00 00 08 give 8; the unsigned char cast
// keeps bytes of 0x80 and up from sign-extending.
std::uint32_t big_endian(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + i]);
  return v;
}

// The chunk types of a PNG whose every chunk checksum is right; empty when
// the file does not read as one.
std::vector<std::string> png_chunks(std::string_view png) {
  std::vector<std::string> types;
  // Anything that does not begin with the 8-byte PNG signature gives no chunks.
  if (!png.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return {};
  for (std::size_t at = 8; at < png.size();) {
    // A chunk needs at least 12 bytes: 4 of length, 4 of type and 4 of CRC.
    if (png.size() - at < 12) return {};
    const std::uint32_t len = big_endian(png, at);
    // Comparing the remaining space with len, rather than adding len to at, cannot overflow; the
    // check at 618 keeps the subtraction from going below zero.
    if (png.size() - at - 12 < len) return {};
    boost::crc_32_type crc;
    // The CRC covers the type and data, len + 4 bytes from at + 4, not the length field.
    crc.process_bytes(png.data() + at + 4, len + 4);
    if (crc.checksum() != big_endian(png, at + 8 + len)) return {};
    types.emplace_back(png.substr(at + 4, 4));
    at += 12 + len;
  }
  return types;
}

TEST_F(FakeCloudTest, PacksTakeQuestionsSetByHandAndPicturesGivenInBase64) {
  // The WebP bytes hold a NUL, so the length is given explicitly to keep all 12.
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><path d="M0 9 5 0 9 9z"/></svg>)";
  const std::string webp("RIFF\x00\x01\x02\xffWEBP", 12);
  // tri.svg is given twice, with the same bytes: that is no conflict.
  cloud.apply(Json::parse(fmt::format(R"({{
    "catalogue": [{{"packId": "jamb-phy", "subject": "Physics", "years": "2015 to 2016", "questions": 3,
                    "pictures": 2, "items": [
      {{"question": "Find \\(x\\).", "options": ["A. 1", "B. 2"], "answer": "B",
        "picture": {{"name": "tri.svg", "base64": "{}"}}}},
      {{"questionType": "theory", "examYear": "1999", "imageUrl": null, "explanation": "Read the graph."}}]}}],
    "pictures": {{"grid.webp": {{"base64": "{}"}}, "plain.bin": "as it is", "tri.svg": {{"base64": "{}"}}}}}})",
                                      base64(svg), base64(webp), base64(svg))));

  auto pack = run(cloud::fetch_pack(client(cloud.issue_token("ada")), kFakeDevice, "jamb-phy"));
  auto generated = [&](int i) {
    return records::PackQuestionDto{.id = fmt::format("jamb-phy-q{}", i),
                                    .question = fmt::format("Question {} of Physics", i),
                                    .options = {"A. One", "B. Two", "C. Three", "D. Four"},
                                    .answer = "A",
                                    .explanation = fmt::format("Because of rule {}.", i),
                                    .examType = "jamb",
                                    .examSubject = "Physics",
                                    .examYear = "2015",
                                    .questionType = "obj",
                                    .imageUrl = std::nullopt};
  };
  // Questions not given by an item are generated; items replace them by position: item 0 sets
  // text, options, answer and picture, item 1 sets type, year and explanation and keeps no
  // picture, and question 3 stays generated.
  std::vector<records::PackQuestionDto> want{generated(1), generated(2), generated(3)};
  want[0].question = "Find \\(x\\).";
  want[0].options = {"A. 1", "B. 2"};
  want[0].answer = "B";
  want[0].imageUrl = cloud.base_url() + "/pics/tri.svg";
  want[1].questionType = "theory";
  want[1].examYear = "1999";
  want[1].explanation = "Read the graph.";
  EXPECT_EQ(pack.questions, want);

  // Served byte for byte, typed by the name, counted. The generated picture
  // of a question whose picture was replaced is still there.
  struct Served {
    std::string name;
    std::string bytes;
    std::string type;
  } served[] = {
      {"tri.svg", svg, "image/svg+xml"},
      {"grid.webp", webp, "image/webp"},
      {"plain.bin", "as it is", "application/octet-stream"},
      {"jamb-phy-1.png", fake::generated_picture("jamb-phy-1.png"), "image/png"},
  };
  // Each picture is fetched once, so its hit count must be exactly 1.
  for (const auto& s : served) {
    SCOPED_TRACE(s.name);
    auto r = get(cloud.base_url() + "/pics/" + s.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, s.bytes);
    EXPECT_EQ(r.header("Content-Type"), s.type);
    EXPECT_EQ(cloud.picture_hits(s.name), 1);
  }

  // A generated picture is a PNG that reads (every checksum right), and
  // each one differs.
  const std::string png = fake::generated_picture("jamb-phy-1.png");
  // Only a file whose chunks all check out lists its types, in this order.
  EXPECT_EQ(png_chunks(png), (std::vector<std::string>{"IHDR", "IDAT", "tEXt", "IEND"}));
  // Width sits at offset 16: 8 signature bytes, then IHDR's 4-byte length and 4-byte type; height
  // follows at 20.
  EXPECT_EQ(big_endian(png, 16), 8u) << "width";
  EXPECT_EQ(big_endian(png, 20), 8u) << "height";
  // Pictures with different names have different bytes.
  EXPECT_NE(png, fake::generated_picture("jamb-phy-2.png"));
}

TEST_F(FakeCloudTest, ABadItemOrPictureRefusesTheWholeDocument) {
  // One pack beforehand, so a kept catalogue can be told apart from the refused one.
  cloud.set_catalogue({{.packId = "jamb-phy", .subject = "Physics"}});
  auto picture = [](const std::string& name, std::string_view bytes) {
    return Json::array({{{"picture", {{"name", name}, {"base64", base64(bytes)}}}}});
  };
  // Cases that leave out chem_items or picture_name use the defaults: no items for waec-chm and a
  // picture named new.png.
  struct Case {
    const char* name;
    Json items;    // of the new pack "waec-bio", one question
    Json picture;  // under "pictures"
    std::string error;
    Json chem_items = Json::array();  // of the new pack "waec-chm", one question
    std::string picture_name = "new.png";
  } cases[] = {
      {"an item past the questions", Json::array({Json::object(), Json::object()}), "x",
       R"(pack "waec-bio": items[1] has no question to replace (the pack has 1))"},
      {"options not a list", Json::parse(R"([{"options": "A. One"}])"), "x",
       R"(pack "waec-bio": items[0].options must be a list of texts)"},
      {"a question that is not a text", Json::parse(R"([{"question": 7}])"), "x",
       R"(pack "waec-bio": items[0].question must be a text)"},
      {"an unknown question type", Json::parse(R"([{"questionType": "essay"}])"), "x",
       R"(pack "waec-bio": items[0].questionType must be "obj" or "theory")"},
      {"a member of no question", Json::parse(R"([{"image": "a.png"}])"), "x",
       R"(pack "waec-bio": items[0]: no member "image")"},
      {"an item picture in bad Base64", Json::parse(R"([{"picture": {"name": "a.png", "base64": "no!"}}])"),
       "x", R"(pack "waec-bio": items[0].picture: "base64" is not valid Base64)"},
      {"a picture in bad Base64", Json::array(), Json{{"base64", "QUJD="}},
       R"(pictures "new.png": "base64" is not valid Base64)"},
      {"a picture of neither form", Json::array(), 12,
       R"(pictures "new.png": give the bytes as a string or as {"base64": "..."})"},
      // The catalogue and its good picture are in place before "pictures" fails.
      {"a good item picture, then a bad picture", picture("good.png", "fine"), Json{{"base64", "QUJD="}},
       R"(pictures "new.png": "base64" is not valid Base64)"},
      {"an item picture name with a space", picture("a b.png", "x"), "x",
       R"(pack "waec-bio": items[0].picture: the picture name "a b.png" may hold only letters A-Z and a-z, )"
       R"(digits, ".", "_" and "-", and may not be "." or "..")"},
      {"an item picture name with a slash", picture("sub/a.png", "x"), "x",
       R"(pack "waec-bio": items[0].picture: the picture name "sub/a.png" may hold only letters A-Z and a-z, )"
       R"(digits, ".", "_" and "-", and may not be "." or "..")"},
      {"an item picture named ..", picture("..", "x"), "x",
       R"(pack "waec-bio": items[0].picture: the picture name ".." may hold only letters A-Z and a-z, )"
       R"(digits, ".", "_" and "-", and may not be "." or "..")"},
      {"an empty item picture name", picture("", "x"), "x",
       R"(pack "waec-bio": items[0].picture: the picture name "" may hold only letters A-Z and a-z, )"
       R"(digits, ".", "_" and "-", and may not be "." or "..")"},
      {"a picture name with a query", Json::array(), "x",
       R"(pictures: the picture name "new.png?v=2" may hold only letters A-Z and a-z, )"
       R"(digits, ".", "_" and "-", and may not be "." or "..")",
       Json::array(), "new.png?v=2"},
      {"a picture name with a fragment", Json::array(), "x",
       R"(pictures: the picture name "new#1.png" may hold only letters A-Z and a-z, )"
       R"(digits, ".", "_" and "-", and may not be "." or "..")",
       Json::array(), "new#1.png"},
      {"one name, other bytes, in two packs", picture("a.png", "one"), "x",
       R"(pack "waec-chm": items[0].picture: the picture "a.png" differs from the one pack "waec-bio": )"
       R"(items[0].picture gives)",
       picture("a.png", "two")},
      {"one name, other bytes, in an item and in pictures", picture("new.png", "one"), "two",
       R"(pictures "new.png": the picture "new.png" differs from the one pack "waec-bio": items[0].picture gives)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every document adds an account, two new packs and a picture, so each refusal must drop all
    // of them.
    Json doc{
        {"accounts", Json::array({{{"userName", "bea"}, {"password", "pw"}}})},
        {"catalogue", Json::array({{{"packId", "waec-bio"}, {"questions", 1}, {"items", c.items}},
                                   {{"packId", "waec-chm"}, {"questions", 1}, {"items", c.chem_items}}})},
        {"pictures", {{c.picture_name, c.picture}}}};
    auto r = post(cloud.base_url() + "/_control/set", doc);
    // Each case is refused with 400 and one "error" member holding the exact message.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"error", c.error}}));

    // Nothing of the document stays: not the account, not the catalogue
    // (the old one had one pack too), not a picture.
    EXPECT_EQ(failure(cloud::desktop_login(client(), "bea", Secret("pw"))).cloud_code, "BAD_LOGIN");
    const std::string token = cloud.issue_token("ada");
    auto catalogue = run(cloud::fetch_catalogue(client(token), kFakeDevice));
    // The catalogue is still the single old pack.
    ASSERT_EQ(catalogue.size(), 1u);
    EXPECT_EQ(catalogue[0].packId, "jamb-phy");
    EXPECT_EQ(failure(cloud::fetch_pack(client(token), kFakeDevice, "waec-bio")).cloud_code, "NO_PACK");
    for (const char* name : {"new.png", "a.png", "good.png"}) {
      // No picture named by any case can be fetched.
      EXPECT_EQ(get(cloud.base_url() + "/pics/" + name).status, 404) << name;
    }
  }
  // set_catalogue throws for one item in a pack of zero questions, and the catalogue keeps its one
  // pack.
  EXPECT_THROW(cloud.set_catalogue({{.packId = "p", .questions = 0, .items = Json::array({Json::object()})}}),
               std::invalid_argument);
  EXPECT_EQ(run(cloud::fetch_catalogue(client(cloud.issue_token("ada")), kFakeDevice)).size(), 1u);
}

// ---- the program --------------------------------------------------------------

class Program {
 public:
  // Starts the fake cloud program with its stdin and stdout on pipes; end of input reaches the
  // child only once every copy of the write end is closed.
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    // The child must not hold in[1], or its own stdin would never reach end of input.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // argv[0] is the program path, followed by the given arguments.
    args.insert(args.begin(), VELLIX_FAKE_CLOUD_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets the test's environment.
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The parent keeps only its own ends: writing to the child's input and reading its output.
    stdin_ = in[1];
    stdout_ = out[0];
  }

  // Gives the child 5 s to end once its input closes, then kills and reaps it, so no child
  // outlives the test.
  ~Program() {
    if (stdin_ >= 0) ::close(stdin_);
    ::close(stdout_);
    if (pid_ > 0 && !exited(5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The first line of its output, waiting at most `limit`.
  std::string first_line(std::chrono::milliseconds limit) {
    // Polls in 100 ms steps so the deadline is checked even when nothing arrives; end of file
    // stops the wait early, and text after the first line break is dropped.
    std::string line;
    auto end = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    return line.substr(0, line.find('\n'));
  }

  void close_input() {
    ::close(stdin_);
    // -1 keeps the destructor from closing the descriptor again.
    stdin_ = -1;
  }
  void terminate() { ::kill(pid_, SIGTERM); }

  // Whether it ended (by itself) within `limit`; reaps it.
  bool exited(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_status_ = status;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  int exit_status() const { return exit_status_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  // Stays -1 until exited reaps the child.
  int exit_status_ = -1;
};

TEST(FakeCloudProgramTest, ServesFromItsStateFileAndControlRoutesUntilStopped) {
  testing::TempDir dir;
  // The state file holds one account, which the login below must find.
  std::ofstream(dir.file("state.json"))
      << R"({"accounts": [{"userName": "ada", "password": "pw", "firstName": "Ada", "lastName": "Obi"}]})";

  // The program runs twice, ended by end of input and by SIGTERM, and must exit with status 0 both
  // ways.
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    Program program({"--state", dir.file("state.json")});
    // The program writes its port as the first line of its output.
    const std::string port = program.first_line(20s);
    ASSERT_FALSE(port.empty());
    const std::string base = "http://127.0.0.1:" + port;
    Runtime rt(2, 2);
    auto client = cloud::new_cloud_client(base + "/graphql", std::nullopt);

    EXPECT_EQ(get(base + "/graphql").status, 405);
    auto auth = rt.block_on(cloud::desktop_login(client, "ada", Secret("pw")));
    // A fresh process starts its token count at 1.
    EXPECT_EQ(auth.token.expose(), "tok-1");

    // The fault makes every username check fail with this code until the state changes.
    auto set = post(
        base + "/_control/set",
        Json{{"faults", {{"desktopUsernameCheck", fake::Fault::error("SLOW_DOWN", "Later.").to_json()}}}});
    EXPECT_EQ(set.status, 200);
    try {
      rt.block_on(cloud::check_username(client, "ada"));
      ADD_FAILURE() << "the fault did not apply";
    } catch (const cloud::CloudError& e) {
      EXPECT_EQ(e.code(), "SLOW_DOWN");
    }

    // Three entries with the login second: the GET, the login and the faulted check; the control
    // POST is not among them.
    Json seen = Json::parse(get(base + "/_control/requests").body);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1]["operation"], "desktopLogin");
    EXPECT_EQ(seen[1]["variables"]["u"], "ada");

    // A JSON array is refused because only an object is a state.
    EXPECT_EQ(post(base + "/_control/set", Json::array()).status, 400) << "only an object is a state";
    // The reset drops the state, including the account loaded from the file.
    EXPECT_EQ(post(base + "/_control/reset", Json::object()).status, 200);
    try {
      rt.block_on(cloud::desktop_login(client, "ada", Secret("pw")));
      ADD_FAILURE() << "the account survived the reset";
    } catch (const cloud::CloudError& e) {
      EXPECT_EQ(e.code(), "BAD_LOGIN");
    }

    if (by_signal) {
      program.terminate();
    } else {
      program.close_input();
    }
    ASSERT_TRUE(program.exited(20s));
    EXPECT_TRUE(WIFEXITED(program.exit_status()) && WEXITSTATUS(program.exit_status()) == 0);
  }
}

TEST(FakeCloudProgramTest, AStateFileWithABadItemStopsTheStart) {
  testing::TempDir dir;
  // Two items for a pack of one question, the same bad item that set_catalogue refuses.
  std::ofstream(dir.file("state.json"))
      << R"({"catalogue": [{"packId": "p", "questions": 1, "items": [{}, {}]}]})";
  Program program({"--state", dir.file("state.json")});
  // The program stops before writing its port, so the first line is empty, and it exits with
  // status 1.
  EXPECT_EQ(program.first_line(20s), "") << "no port";
  ASSERT_TRUE(program.exited(20s));
  EXPECT_TRUE(WIFEXITED(program.exit_status()) && WEXITSTATUS(program.exit_status()) == 1);
}

}  // namespace
}  // namespace vellix
