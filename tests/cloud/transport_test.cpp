/*
 * Tests the HTTP transport beneath cloud calls. It covers how a reply is read whatever its status,
 * the shape and headers of a request, the reasons shown when no reply arrives, and time-outs
 * before and after the headers. It also covers TLS and protocol limits, address and body size
 * limits, and how hung calls interact with the blocking pool and runtime shutdown. Most cases set
 * a Fault on one operation of the fixture's cloud and read the failure that results. A few use a
 * scripted raw socket server or call http_exchange directly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "cloud/graphql_call.hpp"
#include "cloud/http.hpp"
#include "cloud/operations.hpp"
#include "cloud_fixture.hpp"
#include "db/settings.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vellix {
namespace {

using namespace std::chrono_literals;
using fake::Fault;
using fake::Json;
using testing::CloudTest;
using testing::Failure;

// A loopback port nothing listens on (bound once, then released).
std::uint16_t closed_port() {
  // Binding to port 0 lets the kernel pick a free loopback port. Reading it back with getsockname
  // and then closing the socket leaves a port with no listener, so a connect there is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A loopback server for one connection: it reads the request head, sends
// `reply` exactly as given, and then sends nothing more, keeping the
// connection open until the client closes it or the server is destroyed.
class ScriptedServer {
 public:
  // Binds and listens on an ephemeral loopback port before the serving thread starts, so a client
  // may connect as soon as the constructor returns. Any failure in this setup throws instead of
  // starting the thread.
  explicit ScriptedServer(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 1) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("scripted server: no loopback listener");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] { serve(reply); });
  }
  // done_ is set before the join so the thread's 50 ms polls notice it and return at once instead
  // of waiting out their 30 s limit. The listening socket is closed only after the thread that
  // accepts on it has finished.
  ~ScriptedServer() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string endpoint() const { return fmt::format("http://127.0.0.1:{}/graphql", port_); }

 private:
  // Waits, 50 ms at a time and 30 s at most in all, until `fd` can be read.
  bool readable(int fd, std::chrono::steady_clock::time_point until) const {
    // Stops waiting as soon as done_ is set or the deadline passes, so every wait in serve ends
    // when the server is destroyed.
    while (!done_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }

  // Reads up to the blank line that ends the request head, ignoring any body, then writes the
  // reply in one send. MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE.
  // If the accept or a read fails, the thread simply ends without replying.
  void serve(const std::string& reply) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    if (!readable(fd_, until)) return;
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && readable(conn, until)) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Silence: whatever else comes is read and left unanswered.
    while (readable(conn, until)) {
      if (::recv(conn, buf, sizeof buf, 0) <= 0) break;
    }
    ::close(conn);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// One row of the reply table: the fault set on the cloud and the failure it must produce.
struct ReplyCase {
  const char* name;
  Fault fault;
  // Exactly one of these is set.
  std::optional<std::string> code;  // a CloudError with this code ...
  std::string text;                 // ... and this message; or this plain text (prefix when ending in "*")
  Json extra = nullptr;
};

// Sets a GraphQL errors list, with an optional status and optionally data beside it.
Fault with_errors(Json errors, std::optional<int> status = std::nullopt, bool with_data = false) {
  Fault f;
  f.errors = std::move(errors);
  f.status = status;
  f.with_data = with_data;
  return f;
}

// Replaces the reply body with these exact bytes under the given status.
Fault raw(int status, std::string body) {
  Fault f;
  f.status = status;
  f.raw_body = std::move(body);
  return f;
}

// When a row has a code, the code, message and extensions must all match. A non-string code reads
// as "ERROR" with the raw extensions kept, and only the first of several errors counts. Otherwise
// the text must match whole, or, for a row ending in "*", begin with the part before the star and
// then continue.
TEST_F(CloudTest, RepliesReadByTheEnvelopeRuleWhateverTheStatus) {
  Fault data_null;
  data_null.data_null = true;
  Fault wrong_shape;
  wrong_shape.data = Json{{"desktopUsernameCheck", {{"exists", true}}}};
  Fault redirect;
  redirect.status = 302;

  const Json code_entry = {{"message", "Taken by someone else."},
                           {"extensions", {{"code", "ACCOUNT_CLAIMED"}}}};
  const std::vector<ReplyCase> cases = {
      {"500 with an envelope", with_errors(Json::array({code_entry}), 500), "ACCOUNT_CLAIMED",
       "Taken by someone else.", Json{{"code", "ACCOUNT_CLAIMED"}}},
      {"502 HTML page", raw(502, "<html><body>Bad gateway</body></html>"), std::nullopt,
       "Vellix answered badly (502 Bad Gateway): *"},
      {"binary junk", raw(200, std::string("\x00\xff\xfe{\x01", 5)), std::nullopt,
       "Vellix answered badly (200 OK): *"},
      {"data null", data_null, std::nullopt, "Vellix sent no data (200 OK)"},
      {"numeric code", with_errors(Json::array({{{"message", "No."}, {"extensions", {{"code", 401}}}}})),
       "ERROR", "No.", Json{{"code", 401}}},
      {"no extensions", with_errors(Json::array({{{"message", "Plain."}}})), "ERROR", "Plain.", nullptr},
      {"two errors: the first counts",
       with_errors(Json::array({{{"message", "First."}, {"extensions", {{"code", "ONE"}}}},
                                {{"message", "Second."}, {"extensions", {{"code", "TWO"}}}}})),
       "ONE", "First.", Json{{"code", "ONE"}}},
      {"errors beside data", with_errors(Json::array({code_entry}), std::nullopt, true), "ACCOUNT_CLAIMED",
       "Taken by someone else.", Json{{"code", "ACCOUNT_CLAIMED"}}},
      {"wrong data shape", wrong_shape, std::nullopt, "Vellix sent an unexpected answer: *"},
      {"redirect", redirect, std::nullopt,
       "Vellix answered badly (302 Found): a redirect, which is not followed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the previous fault, so the rows stay independent of each other.
    cloud.set_fault("desktopUsernameCheck", c.fault);
    Failure f = failure(cloud::check_username(client(), "ada"));
    EXPECT_EQ(f.cloud_code, c.code);
    if (c.code) {
      EXPECT_EQ(f.text, c.text);
      EXPECT_EQ(f.extra, c.extra);
    } else if (c.text.ends_with("*")) {
      EXPECT_TRUE(f.text.starts_with(c.text.substr(0, c.text.size() - 1))) << f.text;
      // If the prefix has n characters, c.text.size() is n + 1, so this asks for at least two
      // characters after the prefix.
      EXPECT_GT(f.text.size(), c.text.size()) << "the reading error follows";
    } else {
      EXPECT_EQ(f.text, c.text);
    }
  }

  // An empty `errors` list beside good data is a success.
  Fault empty_errors = with_errors(Json::array(), std::nullopt, true);
  cloud.set_fault("desktopUsernameCheck", empty_errors);
  EXPECT_TRUE(run(cloud::check_username(client(), "ada")).available);
}

// The tokenless call must send no Authorization header, and the call with tok-secret must send it
// as a Bearer value. The body must be JSON, with no Expect or User-Agent header.
TEST_F(CloudTest, RequestCarriesTheBodyAndABearerOnlyWithAToken) {
  run(cloud::check_username(client(), "ada"));
  run(cloud::check_username(client("tok-secret"), "ada"));
  auto seen = cloud.requests("desktopUsernameCheck");
  ASSERT_EQ(seen.size(), 2u);

  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/graphql");
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  // The body holds exactly query and variables. Its first bytes show the members are written in
  // name order with no spaces.
  Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body.size(), 2u);
  EXPECT_EQ(body["variables"], (Json{{"u", "ada"}}));
  EXPECT_TRUE(seen[0].body.starts_with("{\"query\":")) << "members in name order, compact";

  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-secret");
}

// A connect to the closed port is refused; this must read as no connection and carry no cloud
// code.
TEST_F(CloudTest, NoReplyGivesTheReasonWithoutTheTransportsWords) {
  auto at = [](std::string endpoint) { return cloud::new_cloud_client(std::move(endpoint), std::nullopt); };
  Failure refused =
      failure(cloud::check_username(at(fmt::format("http://127.0.0.1:{}/graphql", closed_port())), "a"));
  EXPECT_EQ(refused.text, "Couldn't reach Vellix: no internet connection");
  EXPECT_EQ(refused.cloud_code, std::nullopt);
}

// Time-outs, connect failures and TLS failures each map to a fixed phrase. Any other libcurl code
// passes the given libcurl text through unchanged.
TEST(UnreachableReasonTest, TimeOutsConnectFailuresAndTheRest) {
  struct Case {
    int curl_code;
    const char* reason;
  } cases[] = {
      {28, "it took too long"},                                        // time-out
      {5, "no internet connection"},  {6, "no internet connection"},   // proxy or host not resolved
      {7, "no internet connection"},                                   // connection failed
      {35, "no internet connection"}, {60, "no internet connection"},  // TLS set-up, untrusted peer
      {58, "no internet connection"}, {83, "no internet connection"},  // other TLS failures
      {52, "curl says so"},           {56, "curl says so"},            // nothing back, receive failure
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::unreachable_reason(c.curl_code, "curl says so"), c.reason) << c.curl_code;
  }
}

// The same 300 ms client is used twice. A reply delayed by 3 s sends no headers in time and reads
// as taking too long. A 3 s stall also times out, but the 200 OK status has already arrived, so it
// reads as a bad answer.
TEST_F(CloudTest, TimeOutBeforeTheHeadersIsTooLongAfterThemAnsweredBadly) {
  Fault slow;
  slow.delay = 3s;
  cloud.set_fault("desktopUsernameCheck", slow);
  auto c = client();
  c.http.timeout = 300ms;
  EXPECT_EQ(failure(cloud::check_username(c, "ada")).text, "Couldn't reach Vellix: it took too long");

  Fault stalled;
  stalled.stall = 3s;
  cloud.set_fault("desktopUsernameCheck", stalled);
  Failure f = failure(cloud::check_username(c, "ada"));
  EXPECT_TRUE(f.text.starts_with("Vellix answered badly (200 OK): ")) << f.text;
}

// An interim "100 Continue" is not the reply: a server that sends one and
// then nothing took too long, and one that sends its reply after it is read
// as usual.
TEST_F(CloudTest, AnInterimContinueIsNotTheReplysStatus) {
  // Both servers send this interim status first. The first sends nothing more and lives in its own
  // block, so its destructor joins its thread before the second server starts. The second then
  // sends a full 200 reply whose Content-Length matches the body.
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  {
    ScriptedServer stalls(interim);
    auto c = cloud::new_cloud_client(stalls.endpoint(), std::nullopt);
    c.http.timeout = 300ms;
    EXPECT_EQ(failure(cloud::check_username(c, "ada")).text, "Couldn't reach Vellix: it took too long");
  }
  const std::string body =
      R"({"data":{"desktopUsernameCheck":{"available":true,"exists":false,"fullName":null,)"
      R"("hasActiveSeat":false,"problem":null}}})";
  ScriptedServer answers(interim + fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                               "Content-Length: {}\r\n\r\n{}",
                                               body.size(), body));
  auto c = cloud::new_cloud_client(answers.endpoint(), std::nullopt);
  c.http.timeout = 10s;
  EXPECT_TRUE(run(cloud::check_username(c, "ada")).available);
}

// Runs its own TLS cloud with a test certificate the client does not trust. The call must fail as
// no connection, and the cloud must record no request.
TEST(CloudTlsTest, AnUntrustedCertificateIsNoConnection) {
  testing::TempDir dir;
  fake::FakeCloud cloud({.tls = fake::make_test_certificate(dir.path())});
  ASSERT_TRUE(cloud.endpoint().starts_with("https://127.0.0.1:"));
  Runtime rt(2, 2);
  try {
    rt.block_on(cloud::check_username(cloud::new_cloud_client(cloud.endpoint(), std::nullopt), "ada"));
    FAIL() << "an untrusted certificate was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "Couldn't reach Vellix: no internet connection");
  }
  EXPECT_TRUE(cloud.requests().empty()) << "nothing was sent over the untrusted connection";
}

// A local file, ftp and gopher addresses on the cloud's port, and an empty address must each fail
// as unreachable. No failure text may contain the file's marker.
TEST_F(CloudTest, OnlyHttpAndHttpsAreSpoken) {
  testing::TempDir dir;
  const std::string marker = "root:x:0:0:only-in-this-file";
  std::ofstream(dir.file("passwd")) << marker << "\n";
  for (std::string endpoint :
       {"file://" + dir.file("passwd"), fmt::format("ftp://127.0.0.1:{}/", cloud.port()),
        fmt::format("gopher://127.0.0.1:{}/", cloud.port()), std::string()}) {
    SCOPED_TRACE(endpoint);
    Failure f = failure(cloud::check_username(cloud::new_cloud_client(endpoint, Secret("tok-1")), "ada"));
    EXPECT_TRUE(f.text.starts_with("Couldn't reach Vellix: ")) << f.text;
    EXPECT_EQ(f.text.find("only-in-this-file"), std::string::npos);
  }
  EXPECT_TRUE(cloud.requests().empty()) << "no other protocol reached the fake's port";
}

TEST_F(CloudTest, AnAddressLibcurlRefusesIsAFailureWithNothingSent) {
  // libcurl takes no string past 8,000,000 bytes; such an address is the
  // caller's error to report, and the process goes on. A cloud call checks
  // its endpoint even before libcurl sees it.
  const std::string endpoint = cloud.endpoint() + "?" + std::string(8'000'000, 'a');
  // Called directly, http_exchange returns libcurl's refusal of the address as an incomplete
  // result with status 0 and an option error.
  cloud::HttpRequest req;
  req.url = endpoint;
  cloud::HttpResult r = cloud::http_exchange(req);
  EXPECT_FALSE(r.complete());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.curl_text.starts_with("http client option ")) << r.curl_text;

  // A cloud call with the same address fails on its own 2048-byte limit, so nothing reaches the
  // cloud.
  Failure f = failure(cloud::check_username(cloud::new_cloud_client(endpoint, Secret("tok-1")), "ada"));
  EXPECT_EQ(f.text, "Couldn't reach Vellix: the cloud address is longer than 2048 bytes");
  EXPECT_TRUE(cloud.requests().empty());
}

// Fetching a 64 KiB picture with a 1024-byte limit stops once the limit is passed: the status is
// already 200, but the result is incomplete and holds at most 1024 bytes. With a limit of exactly
// 65,536 bytes, the same reply completes and its headers can be read.
TEST_F(CloudTest, AReplyBeyondTheBodyLimitEndsTheExchange) {
  cloud.add_picture("big.png", std::string(64 * 1024, 'x'));
  cloud::HttpRequest req;
  req.url = cloud.base_url() + "/pics/big.png";
  req.max_body = 1024;
  cloud::HttpResult r = cloud::http_exchange(req);
  EXPECT_FALSE(r.complete());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.curl_text, "the reply is larger than 1024 bytes");
  EXPECT_LE(r.body.size(), 1024u);

  req.max_body = 64 * 1024;
  r = cloud::http_exchange(req);
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(r.body.size(), 64u * 1024);
  EXPECT_TRUE(r.header("date").has_value());
}

// Eight calls hang for 2 s while twenty settings reads run on a store opened over the blocking
// executor. Each read returns nullopt for the unset key, and finished stays 0, so the reads
// completed while all the calls were still open. The test then waits for all eight calls, so
// finished outlives them.
TEST_F(CloudTest, StoreReadsKeepAnsweringWhileEightCallsHang) {
  testing::TempDir dir;
  db::Db db = db::Db::open(dir.file("vellix.db"), rt.blocking_executor());
  Fault hang;
  hang.delay = 2s;
  cloud.set_fault("desktopUsernameCheck", hang);

  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    rt.spawn([this, &finished]() -> awaitable<void> {
      try {
        co_await cloud::check_username(client(), "ada");
      } catch (...) {
      }
      ++finished;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopUsernameCheck").size() == 8; }));
  // The blocking pool has 4 threads; the hung calls hold none of them.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(run(db::get_setting(db, "mode")), std::nullopt);
  EXPECT_EQ(finished.load(), 0) << "the reads did not wait for the calls";
  ASSERT_TRUE(testing::eventually([&] { return finished == 8; }));
}

// Three calls hang against a 120 s delay on a runtime of this test's own. stop must return well
// within 30 s. After the runtime is destroyed, ended is still 0, so the waiting coroutines were
// dropped and never resumed.
TEST(CloudStopTest, StoppingTheRuntimeEndsHungCallsPromptly) {
  fake::FakeCloud cloud;
  Fault hang;
  hang.delay = 120s;
  cloud.set_fault("desktopUsernameCheck", hang);
  auto rt = std::make_unique<Runtime>(2, 2);
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    rt->spawn([&]() -> awaitable<void> {
      try {
        co_await cloud::check_username(cloud::new_cloud_client(cloud.endpoint(), std::nullopt), "ada");
      } catch (...) {
      }
      ++ended;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopUsernameCheck").size() == 3; }));
  auto start = std::chrono::steady_clock::now();
  rt->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "stop waited for the calls' time-out";
  rt.reset();
  EXPECT_EQ(ended.load(), 0) << "the waiting tasks were dropped with the runtime";
}

}  // namespace
}  // namespace vellix
