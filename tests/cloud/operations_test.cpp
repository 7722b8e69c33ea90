/*
 * Exercises the cloud operation layer against the fixture's local cloud. It checks the text each
 * operation sends, calls every operation once in an order where each step depends on the last,
 * checks which operations use the long-timeout client, and checks that secrets stay out of logs
 * and printed records. Tests that need a token first log in, or have the cloud issue one, and then
 * build a client that carries it. The cloud keeps a record of each request, so tests can compare
 * the exact variables a call sent.
 */
#include "cloud/operations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/log.hpp"
#include "cloud/device.hpp"
#include "cloud_fixture.hpp"
#include "records/check_in.hpp"
#include "support/runtime_fixture.hpp"
#include "usage/usage_log.hpp"

namespace vellix {
namespace {

using namespace std::chrono_literals;
using cloud::Operation;
using fake::Json;
using testing::CloudTest;

// Device id passed to every device-scoped call, so the centre bound by the first check-in is the
// one that the catalogue, pack, seat and stop calls name.
constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";

// Every call starts from the same fixed seed, so each test signs its device input with a key from
// the same seed.
crypto::SigningKey device_key() {
  crypto::Key32 seed{};
  seed[5] = 42;
  return crypto::SigningKey::from_seed(seed);
}

// Two chained usage entries as the usage log writes them.
std::vector<Json> usage_entries() {
  std::vector<Json> out;
  std::string prev;
  // prev carries each row's hash into the next row, so row 1 has an empty prevHash and row 2 links
  // to row 1. The timestamps differ only in the last fraction digit: seq 1 gives "...02.481Z" and
  // seq 2 gives "...02.482Z". The check-in below relies on this chain for usageAckSeq 2 and
  // usageChainOk.
  for (std::int64_t seq = 1; seq <= 2; ++seq) {
    db::UsageRow row{seq,
                     "2026-03-01T09:15:02.48" + std::to_string(seq) + "Z",
                     "sign_in",
                     "seat-1",
                     R"({"force":false,"machine":"Phone"})",
                     prev,
                     ""};
    // The hash covers every field except the hash itself, which is why it is filled in only after
    // the row is built with an empty one.
    row.hash = usage::usage_hash(row.seq, row.at, row.kind, row.seatId, row.data, row.prevHash);
    prev = row.hash;
    out.push_back(records::usage_upload(row));
  }
  return out;
}

// Checks how operation texts are composed: the fixed opening and closing around the centre query's
// seat fields, two texts compared whole, and the check-in selection embedding the centre selection
// verbatim inside "centre { ... }".
TEST(OperationTextTest, TemplatesKeepEveryCharacterAroundTheirSelection) {
  const std::string centre = cloud::operation_text(Operation::desktopCentre);
  EXPECT_TRUE(
      centre.starts_with("query { desktopCentre { id name state phone ownerUsername createdAt device { "
                         "deviceId machineLabel platform lastCheckInAt } seats { id number "));
  EXPECT_TRUE(centre.ends_with(" lastPracticeAt practices websitePassword } } }")) << centre;
  EXPECT_EQ(
      cloud::operation_text(Operation::desktopLogin),
      "mutation($u: String!, $p: String!) { desktopLogin(userName: $u, password: $p) { token student { id "
      "userName firstName lastName email } } }");
  EXPECT_EQ(cloud::operation_text(Operation::desktopCentreStop),
            "mutation($d: String!) { desktopCentreStop(deviceId: $d) }");
  // Built anew each time, with the same result.
  EXPECT_EQ(cloud::check_in_selection(), cloud::check_in_selection());
  EXPECT_NE(cloud::check_in_selection().find("centre { " + cloud::centre_selection() + " }"),
            std::string::npos);
  // A template that joins an empty or padded piece would leave an empty selection "{}" or a
  // doubled space, so every text is scanned for both.
  for (Operation op : cloud::kAllOperations) {
    const std::string text = cloud::operation_text(op);
    EXPECT_EQ(text.find("{}"), std::string::npos) << text;
    EXPECT_EQ(text.find("  "), std::string::npos) << text;
  }
}

class OperationsTest : public CloudTest {
 protected:
  void SetUp() override {
    // The password ends in a space so the login test can show it is sent verbatim. The one pack's
    // counts (3 questions, 1 picture, 1 theory item) are what the pack assertions expect, and the
    // corrections are stored under "srv-9" for exam_corrections.
    cloud.add_account({"stu-ada", "ada", "pass word ", "Ada", "Obi", std::nullopt});
    cloud.set_catalogue({{.packId = "jamb-maths",
                          .subject = "Mathematics",
                          .years = "2010 to 2012",
                          .questions = 3,
                          .pictures = 1,
                          .theory = 1}});
    cloud.set_corrections("srv-9", Json{{"questions", Json::array({{{"id", "q1"}, {"isCorrect", true}}})}});
  }
};

// Order matters here. fetch_centre answers nothing until create_centre runs, the seat id comes
// from the created centre, and the check-in binds the device that the later device-scoped calls
// name. The final loop checks that each operation's name appears among the recorded requests.
TEST_F(OperationsTest, EveryOperationOnceAgainstTheCloudsOwnTexts) {
  // register and desktopLogin need no token.
  const Json input = testing::register_input("bola", "longpass1");
  records::Auth made = run(cloud::register_account(client(), input));
  EXPECT_EQ(made.student.userName, "bola");
  EXPECT_EQ(cloud.requests("register").at(0).variables, (Json{{"i", input}}));

  records::Auth auth = run(cloud::desktop_login(client(), "ada", Secret("pass word ")));
  EXPECT_EQ(auth.student.id, "stu-ada");
  EXPECT_EQ(cloud.requests("desktopLogin").at(0).variables, (Json{{"p", "pass word "}, {"u", "ada"}}));
  auto c = client(auth.token.expose());

  EXPECT_EQ(run(cloud::fetch_centre(c)), std::nullopt);
  // With no arguments, the variables must still go out as an empty object.
  EXPECT_EQ(cloud.requests("desktopCentre").at(0).variables, Json::object()) << "{} rather than null";

  records::CentreDto centre = run(cloud::create_centre(c, {"Bright Stars", "Lagos", "08012345678"}));
  EXPECT_EQ(centre.name, "Bright Stars");
  EXPECT_EQ(centre.device, std::nullopt);
  ASSERT_EQ(centre.seats.size(), 3u);
  const std::string seat = centre.seats[0].id;
  EXPECT_EQ(run(cloud::fetch_centre(c)).value().id, centre.id);
  EXPECT_EQ(run(cloud::update_centre(c, {"Bright Stars II", "Oyo", "08012345679"})).state, "Oyo");

  const auto key = device_key();
  Json device = cloud::device_input(key, kDevice, "front-desk", "0.2.0");
  const Json result = testing::result_upload_of("s-1");
  // One check-in carries both chained usage entries and one result. The reply must acknowledge seq
  // 2, confirm the chain and echo the result's client session id.
  records::CheckInDto reply =
      run(cloud::send_check_in(c, records::check_in_input(device, usage_entries(), {result})));
  EXPECT_EQ(reply.kind, "centre");
  ASSERT_TRUE(reply.centre && reply.centre->device);
  EXPECT_EQ(reply.centre->device->deviceId, kDevice) << "bound to the device of its first check-in";
  EXPECT_EQ(reply.usageAckSeq, 2);
  EXPECT_TRUE(reply.usageChainOk);
  ASSERT_EQ(reply.results.size(), 1u);
  EXPECT_EQ(reply.results[0].clientSessionId, "s-1");
  EXPECT_EQ(reply.packs.size(), 1u);

  EXPECT_EQ(run(cloud::fetch_catalogue(c, kDevice)).at(0).packId, "jamb-maths");
  records::PackDto pack = run(cloud::fetch_pack(c, kDevice, "jamb-maths"));
  ASSERT_EQ(pack.questions.size(), 3u);
  EXPECT_EQ(pack.questions[0].imageUrl, cloud.base_url() + "/pics/jamb-maths-1.png");
  EXPECT_EQ(pack.questions[2].questionType, "theory");

  auto seats = run(cloud::assign_seat_owners(c, kDevice, {{seat, "Chidi Eze", "chidi", std::nullopt}}));
  ASSERT_EQ(seats.size(), 1u);
  EXPECT_EQ(seats[0].username, "chidi");
  EXPECT_TRUE(seats[0].websitePassword.has_value());
  // The seat row's last field is nullopt, so className must be left out of the sent row, not sent
  // as null.
  EXPECT_FALSE(cloud.requests("desktopSeatsAssign").at(0).variables["r"][0].contains("className"));

  EXPECT_TRUE(run(cloud::new_website_password(c, seat)).websitePassword.has_value());
  EXPECT_TRUE(run(cloud::check_username(c, "ada")).exists);

  records::ChangeRequestDto change =
      run(cloud::request_seat_change(c, seat, "spelling", "Chidi Ezeh", std::nullopt));
  EXPECT_EQ(change.requestedName, "Chidi Ezeh");
  // By contrast, the nullopt last argument of a seat change request goes out as JSON null under
  // "r".
  EXPECT_EQ(cloud.requests("desktopSeatChangeRequest").at(0).variables["r"], nullptr);

  run(cloud::request_password_reset(c, "ada@example.ng"));
  EXPECT_EQ(run(cloud::exam_corrections(c, "srv-9")).questions.at(0).id, "q1");
  EXPECT_TRUE(run(cloud::stop_centre(c, kDevice)));

  std::set<std::string> seen;
  for (const auto& r : cloud.requests()) seen.insert(r.operation);
  for (Operation op : cloud::kAllOperations) EXPECT_TRUE(seen.count(std::string(cloud::operation_name(op))));
}

// Every operation is sent at once while each reply is delayed by 600 ms. The normal client times
// out after 150 ms and the long client after 10 s, so only operations on the long client outlast
// the delay. Spawning all fifteen calls together keeps the test near one 600 ms wait instead of
// fifteen.
TEST_F(OperationsTest, LongOperationsWaitForTheLongerTimeOut) {
  // Gives the account a centre with one seat, whose id the seat calls below use.
  cloud.set_centre("ada", Json{{"id", "c1"},
                               {"name", "N"},
                               {"state", "S"},
                               {"phone", "P"},
                               {"ownerUsername", "ada"},
                               {"createdAt", "2026-03-01T09:00:00+00:00"},
                               {"device", nullptr},
                               {"seats", Json::array({{{"id", "c1-seat-1"}, {"number", 1}}})}});
  auto c = client(cloud.issue_token("ada"));
  c.http.timeout = 150ms;
  c.http_long.timeout = 10s;
  const Json device = cloud::device_input(device_key(), kDevice, "front-desk", "0.2.0");

  using Call = std::function<awaitable<void>(cloud::CloudClient)>;
  // Keyed by Operation, so a duplicated entry would collapse and fail the size check below.
  const std::map<Operation, Call> calls = {
      {Operation::desktopLogin,
       [](auto c) -> awaitable<void> { co_await cloud::desktop_login(c, "ada", Secret("x")); }},
      {Operation::registerAccount,
       [](auto c) -> awaitable<void> {
         co_await cloud::register_account(c, testing::register_input("bola", "longpass1"));
       }},
      {Operation::desktopCentre, [](auto c) -> awaitable<void> { co_await cloud::fetch_centre(c); }},
      {Operation::desktopCentreCreate,
       [](auto c) -> awaitable<void> {
         co_await cloud::create_centre(c, {"a", "b", "c"});
       }},
      {Operation::desktopCentreUpdate,
       [](auto c) -> awaitable<void> {
         co_await cloud::update_centre(c, {"a", "b", "c"});
       }},
      {Operation::desktopCentreStop,
       [](auto c) -> awaitable<void> { co_await cloud::stop_centre(c, kDevice); }},
      {Operation::desktopCheckIn,
       [device](auto c) -> awaitable<void> {
         co_await cloud::send_check_in(c, records::check_in_input(device, {}, {}));
       }},
      {Operation::desktopCatalogue,
       [](auto c) -> awaitable<void> { co_await cloud::fetch_catalogue(c, kDevice); }},
      {Operation::desktopPack,
       [](auto c) -> awaitable<void> { co_await cloud::fetch_pack(c, kDevice, "jamb-maths"); }},
      {Operation::desktopSeatsAssign,
       [](auto c) -> awaitable<void> {
         co_await cloud::assign_seat_owners(c, kDevice, {{"c1-seat-1", "A B", "abe", {}}});
       }},
      {Operation::desktopSeatWebsitePassword,
       [](auto c) -> awaitable<void> { co_await cloud::new_website_password(c, "c1-seat-1"); }},
      {Operation::desktopUsernameCheck,
       [](auto c) -> awaitable<void> { co_await cloud::check_username(c, "ada"); }},
      {Operation::desktopSeatChangeRequest,
       [](auto c) -> awaitable<void> {
         co_await cloud::request_seat_change(c, "c1-seat-1", "spelling", "X", "y");
       }},
      {Operation::requestPasswordReset,
       [](auto c) -> awaitable<void> { co_await cloud::request_password_reset(c, "e@x"); }},
      {Operation::getExamCorrections,
       [](auto c) -> awaitable<void> { co_await cloud::exam_corrections(c, "srv-9"); }},
  };
  ASSERT_EQ(calls.size(), std::size(cloud::kAllOperations));

  fake::Fault slow;
  slow.delay = 600ms;
  for (Operation op : cloud::kAllOperations) cloud.set_fault(std::string(cloud::operation_name(op)), slow);

  // All at once: each either times out on the 150 ms client or waits.
  std::mutex mu;
  std::map<Operation, std::string> outcome;
  for (const auto& [op, call] : calls) {
    // Each task copies op and call so it keeps its own values after the loop moves on. c, mu and
    // outcome are taken by reference; the wait below lasts until every task has written its
    // outcome.
    rt.spawn([&, op = op, call = call]() -> awaitable<void> {
      std::string text = "ok";
      try {
        co_await call(c);
      } catch (const Error& e) {
        text = e.display();
      }
      std::lock_guard g(mu);
      outcome[op] = text;
    });
  }
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard g(mu);
    return outcome.size() == calls.size();
  }));
  const std::set<Operation> long_ones = {Operation::desktopCheckIn, Operation::desktopPack,
                                         Operation::desktopSeatsAssign, Operation::getExamCorrections};
  for (const auto& [op, text] : outcome) {
    SCOPED_TRACE(cloud::operation_name(op));
    EXPECT_EQ(cloud::uses_long_client(op), long_ones.count(op) == 1);
    if (long_ones.count(op)) {
      // Long operations need not succeed; they must only not fail by timing out.
      EXPECT_NE(text, "Couldn't reach Vellix: it took too long");
    } else {
      EXPECT_EQ(text, "Couldn't reach Vellix: it took too long");
    }
  }
}

// Logs at trace level into a capture while a login, a registration and a token-bearing fetch run,
// then prints the Auth record. Neither the log nor the printed text may contain either password or
// the issued token.
TEST_F(OperationsTest, PasswordsAndTokensNeverReachTheLog) {
  log::init("trace");
  log::Capture capture;
  records::Auth auth = run(cloud::desktop_login(client(), "ada", Secret("pass word ")));
  run(cloud::register_account(client(), testing::register_input("bola", "hunter2-long")));
  run(cloud::fetch_centre(client(auth.token.expose())));
  std::ostringstream printed;
  printed << auth;
  for (const std::string& secret :
       {std::string("pass word "), std::string("hunter2-long"), auth.token.expose()}) {
    EXPECT_FALSE(capture.contains(secret)) << secret;
    EXPECT_EQ(printed.str().find(secret), std::string::npos);
  }
  log::init("info");
}

}  // namespace
}  // namespace vellix
