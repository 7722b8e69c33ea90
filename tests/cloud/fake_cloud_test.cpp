// The fake cloud itself: what later tests rely on it to check and to answer.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "cloud/device.hpp"
#include "cloud/graphql_call.hpp"
#include "cloud/http.hpp"
#include "cloud/operations.hpp"
#include "cloud_fixture.hpp"
#include "records/check_in.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "usage/usage_log.hpp"

extern char** environ;

namespace vellix {
namespace {

using namespace std::chrono_literals;
using fake::Json;
using testing::CloudTest;

constexpr char kDevice[] = "fedcba9876543210fedcba9876543210";

crypto::SigningKey device_key() {
  crypto::Key32 seed{};
  seed[1] = 9;
  return crypto::SigningKey::from_seed(seed);
}

cloud::HttpResult get(const std::string& url) {
  cloud::HttpRequest req;
  req.url = url;
  req.timeout = 10s;
  return cloud::http_exchange(req);
}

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
  std::vector<Json> out;
  std::string prev;
  for (int seq = 1; seq <= n; ++seq) {
    db::UsageRow row{
        seq, fmt::format("2026-03-01T09:15:0{}.000Z", seq), "session_start", std::nullopt, std::nullopt, prev,
        ""};
    row.hash = usage::usage_hash(row.seq, row.at, row.kind, row.seatId, row.data, row.prevHash);
    if (seq == break_at) row.hash[0] = row.hash[0] == 'a' ? 'b' : 'a';
    prev = row.hash;
    out.push_back(records::usage_upload(row));
  }
  return out;
}

class FakeCloudTest : public CloudTest {
 protected:
  void SetUp() override { cloud.add_account({"stu-ada", "ada", "pw", "Ada", "Obi", "ada@example.ng"}); }

  testing::Failure check_in_failure(Json device) {
    return failure(
        cloud::send_check_in(client(cloud.issue_token("ada")), records::check_in_input(device, {}, {})));
  }
};

TEST_F(FakeCloudTest, TokensAreIssuedInTurnAndRefusedOnceExpired) {
  EXPECT_EQ(cloud.issue_token("ada"), "tok-1");
  EXPECT_EQ(run(cloud::desktop_login(client(), "ada", Secret("pw"))).token.expose(), "tok-2");
  EXPECT_EQ(failure(cloud::desktop_login(client(), "ada", Secret("PW"))).cloud_code, "BAD_LOGIN");
  EXPECT_EQ(failure(cloud::desktop_login(client(), "nobody", Secret("pw"))).cloud_code, "BAD_LOGIN");

  EXPECT_EQ(run(cloud::fetch_centre(client("tok-2"))), std::nullopt);
  EXPECT_EQ(failure(cloud::fetch_centre(client())).cloud_code, "UNAUTHENTICATED");
  EXPECT_EQ(failure(cloud::fetch_centre(client("tok-99"))).cloud_code, "UNAUTHENTICATED");
  cloud.expire_tokens();
  EXPECT_EQ(failure(cloud::fetch_centre(client("tok-2"))).cloud_code, "UNAUTHENTICATED");
  EXPECT_EQ(run(cloud::fetch_centre(client(cloud.issue_token("ada")))), std::nullopt) << "new tokens work";
  // The public operations need none.
  EXPECT_TRUE(run(cloud::check_username(client("tok-2"), "ada")).exists);
  run(cloud::request_password_reset(client(), "ada@example.ng"));
}

TEST_F(FakeCloudTest, AQueryThatDiffersFromItsOwnCopyIsRefused) {
  std::string text = cloud::operation_text(cloud::Operation::desktopUsernameCheck);
  text.replace(text.find("problem"), 7, "problems");
  auto call = cloud::graphql_call<records::UsernameCheckDto>(client(), text, Json{{"u", "ada"}}, false);
  testing::Failure f = failure(std::move(call));
  EXPECT_EQ(f.cloud_code, "BAD_QUERY");
}

TEST_F(FakeCloudTest, CheckInVerifiesTheDeviceRecord) {
  const auto key = device_key();
  Json good = cloud::device_input(key, kDevice, "lab", "0.2.0");

  Json forged = good;
  forged["deviceId"] = "00000000000000000000000000000000";  // signed for another id
  EXPECT_EQ(check_in_failure(forged).cloud_code, "BAD_DEVICE");

  Json stale = cloud::device_input(key, kDevice, "lab", "0.2.0",
                                   testing::ManualClock(system_clock().now() - std::chrono::hours(1)));
  EXPECT_EQ(check_in_failure(stale).cloud_code, "BAD_DEVICE");

  Json partial = good;
  partial.erase("appVersion");
  EXPECT_EQ(check_in_failure(partial).cloud_code, "BAD_DEVICE");

  auto reply =
      run(cloud::send_check_in(client(cloud.issue_token("ada")), records::check_in_input(good, {}, {})));
  EXPECT_EQ(reply.kind, "personal");
  EXPECT_EQ(reply.student->userName, "ada");
  EXPECT_EQ(reply.usageAckSeq, 0);
  EXPECT_TRUE(reply.usageChainOk);
}

TEST_F(FakeCloudTest, CheckInRecomputesTheUsageChainAndAnswersAsQueued) {
  const auto token = cloud.issue_token("ada");
  const Json device = cloud::device_input(device_key(), kDevice, "lab", "0.2.0");
  auto send = [&](std::vector<Json> usage, std::vector<Json> results) {
    return run(cloud::send_check_in(client(token),
                                    records::check_in_input(device, std::move(usage), std::move(results))));
  };
  auto first_two = usage_chain(2);
  auto reply = send(first_two, {{{"clientSessionId", "s-1"}}, {{"clientSessionId", "s-2"}}});
  EXPECT_TRUE(reply.usageChainOk);
  EXPECT_EQ(reply.usageAckSeq, 2);
  ASSERT_EQ(reply.results.size(), 2u);
  EXPECT_EQ(reply.results[0].clientSessionId, "s-1");

  // The same session again keeps its server id; the chain goes on from seq 2.
  auto all = usage_chain(3);
  auto again = send({all[2]}, {{{"clientSessionId", "s-1"}}});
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
  cloud.withhold_acks(true);
  cloud.set_usage_ack_seq(7);
  auto queued = send({}, {{{"clientSessionId", "s-3"}}});
  EXPECT_EQ(queued.kind, "centre");
  EXPECT_EQ(queued.theoryMarks.size(), 1u);
  EXPECT_EQ(queued.otherResults.size(), 1u);
  EXPECT_TRUE(queued.results.empty());
  EXPECT_EQ(queued.usageAckSeq, 7);
  auto after = send({}, {});
  EXPECT_TRUE(after.theoryMarks.empty());
  EXPECT_TRUE(after.otherResults.empty());
  EXPECT_EQ(cloud.received_results().size(), 4u);
  EXPECT_EQ(cloud.received_usage().size(), 6u);
}

TEST_F(FakeCloudTest, ProbePicturesAndPacks) {
  struct ProbeCase {
    fake::Probe probe;
    int status;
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
  cloud.set_pack_id_override("another-pack");
  auto pack = run(cloud::fetch_pack(client(cloud.issue_token("ada")), kDevice, "waec-bio"));
  EXPECT_EQ(pack.packId, "another-pack");
  ASSERT_TRUE(pack.questions[1].imageUrl);
  EXPECT_FALSE(pack.questions[2].imageUrl);
  EXPECT_EQ(failure(cloud::fetch_pack(client(cloud.issue_token("ada")), kDevice, "nope")).cloud_code,
            "NO_PACK");

  const std::string url = *pack.questions[1].imageUrl;
  EXPECT_EQ(get(url).status, 200);
  EXPECT_EQ(get(url).status, 200);
  EXPECT_EQ(cloud.picture_hits("waec-bio-2.png"), 2);
  EXPECT_EQ(get(cloud.base_url() + "/pics/unknown.png").status, 404);

  cloud.cut_pictures(true);
  auto cut = get(url);
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.complete()) << "the body ends before its length";
}

// ---- the program --------------------------------------------------------------

class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    args.insert(args.begin(), VELLIX_FAKE_CLOUD_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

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
  int exit_status_ = -1;
};

TEST(FakeCloudProgramTest, ServesFromItsStateFileAndControlRoutesUntilStopped) {
  testing::TempDir dir;
  std::ofstream(dir.file("state.json"))
      << R"({"accounts": [{"userName": "ada", "password": "pw", "firstName": "Ada", "lastName": "Obi"}]})";

  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM" : "end of input");
    Program program({"--state", dir.file("state.json")});
    const std::string port = program.first_line(20s);
    ASSERT_FALSE(port.empty());
    const std::string base = "http://127.0.0.1:" + port;
    Runtime rt(2, 2);
    auto client = cloud::new_cloud_client(base + "/graphql", std::nullopt);

    EXPECT_EQ(get(base + "/graphql").status, 405);
    auto auth = rt.block_on(cloud::desktop_login(client, "ada", Secret("pw")));
    EXPECT_EQ(auth.token.expose(), "tok-1");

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

    Json seen = Json::parse(get(base + "/_control/requests").body);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1]["operation"], "desktopLogin");
    EXPECT_EQ(seen[1]["variables"]["u"], "ada");

    EXPECT_EQ(post(base + "/_control/set", Json::array()).status, 400) << "only an object is a state";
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

}  // namespace
}  // namespace vellix
