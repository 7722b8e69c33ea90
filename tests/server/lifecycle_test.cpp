// How the server starts, stops and holds up: the bind error hand-over,
// stopping with requests in flight and connections idle or stuck, failures
// kept to their own connection, dropping the runtime under a running
// server, and memory per byte of request. (The connection cap: slots_test.)

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <fstream>

#include "base/log.hpp"
#include "server/alloc_counter.hpp"
#include "server/server_fixture.hpp"

namespace vellix::server::testing {
namespace {

// A handler that says when it started and answers after `delay`.
Handler slow(std::shared_ptr<std::atomic<int>> started, std::chrono::milliseconds delay) {
  // The counter goes up before the wait, so a test can poll it to know the request has reached the
  // handler and is now in flight.
  return [started, delay](Call) -> awaitable<Response> {
    ++*started;
    asio::steady_timer t(co_await asio::this_coro::executor, delay);
    co_await t.async_wait(asio::use_awaitable);
    co_return text_reply(200, "slow");
  };
}

class LifecycleTest : public ServerTest {
 protected:
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
};

TEST_F(LifecycleTest, StartingLogsTheAddressAndABindErrorEndsTheServerAtOnce) {
  {
    log::Capture capture;
    start();
    EXPECT_TRUE(capture.contains("INFO vellix_core::server: local server on http://127.0.0.1:" +
                                 std::to_string(port)));
  }
  log::Capture capture;
  // An Error passed in place of a listener gives a server that logs the bind failure with its
  // context chain and is already finished, with no local endpoint.
  LocalServer failed = start_local_server(
      rt, app,
      Error::with_context("bind 0.0.0.0:8080", std::make_exception_ptr(Error("Address already in use"))));
  EXPECT_TRUE(
      capture.contains("ERROR vellix_core: local server stopped: bind 0.0.0.0:8080: Address already in use"));
  EXPECT_TRUE(failed.finished());
  EXPECT_FALSE(failed.local_endpoint());
  rt.block_on(failed.wait());
  // Stopping a server that has already finished is allowed and does nothing.
  failed.stop();  // harmless
  // The rest of the program goes on: the running server still answers.
  auto r = fetch(get("/api/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

TEST_F(LifecycleTest, StopLetsRequestsInFlightEndAndClosesIdleConnectionsAtOnce) {
  ServerOptions o;
  o.handlers = default_handlers();
  o.handlers->api_me = slow(started, 1500ms);
  start(std::move(o));

  RawClient idle(port);
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.read_reply());
  RawClient busy(port);
  ASSERT_TRUE(busy.send(get("/api/me")));
  // Waiting for the handler to start ensures stop() lands while the 1500 ms request is still
  // running.
  ASSERT_TRUE(vellix::testing::eventually([&] { return *started == 1; }));

  auto t0 = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_TRUE(idle.closed_within(5s));
  // The idle connection must close well before the busy handler's 1500 ms are up, so stop does not
  // wait on other connections.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms) << "the idle connection waited for the busy one";
  // New connections are refused once the listener is closed.
  EXPECT_TRUE(vellix::testing::eventually([&] {
    // Once the listener is closed, a new client either fails to connect (the throw) or gets no
    // reply, and both count as refused.
    try {
      RawClient late(port);
      return !late.send(get("/")) || !late.read_reply();
    } catch (const std::runtime_error&) {
      return true;
    }
  }));

  auto r = busy.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "slow");
  // A reply finished after stop() carries "Connection: close", and the connection is then shut
  // instead of kept alive.
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy.closed_within(5s));
  rt.block_on(server->wait());
  EXPECT_TRUE(server->finished());
  EXPECT_EQ(server->connections(), 0u);
}

TEST_F(LifecycleTest, StopIsBoundedWhenHandlersAndClientsHang) {
  ServerOptions o;
  o.handlers = default_handlers();
  o.handlers->api_me = slow(started, std::chrono::hours(1));
  // The handler would sleep for an hour and the second client sends only part of a head; the 200
  // ms grace bounds stop, checked against a 3 s limit.
  o.stop_grace = 200ms;
  start(std::move(o));

  RawClient stuck(port);
  ASSERT_TRUE(stuck.send(get("/api/me")));
  RawClient half(port);
  ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost"));
  // Both connections must be counted, and the handler running, before stop(), or the test would
  // not cover a stuck handler and a half-sent head.
  ASSERT_TRUE(vellix::testing::eventually([&] { return *started == 1 && server->connections() == 2; }));

  auto t0 = std::chrono::steady_clock::now();
  server->stop();
  rt.block_on(server->wait());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(stuck.closed_within(5s));
  EXPECT_TRUE(half.closed_within(5s));
}

TEST_F(LifecycleTest, AFailingRequestTouchesNoOtherConnection) {
  ServerOptions o;
  o.handlers = default_handlers();
  o.handlers->api_me = [](Call) -> awaitable<Response> {
    throw Error::with_context("load seat", std::make_exception_ptr(Error("disk I/O error")));
    co_return text_reply(200, "never");
  };
  start(std::move(o));

  RawClient other(port);
  ASSERT_TRUE(other.send(get("/")));
  ASSERT_TRUE(other.read_reply());

  // Each raw request breaks the protocol differently: a bad request line, an unknown HTTP version,
  // two Content-Length values, a space in a header name, chunked encoding, and a NUL byte in the
  // target (19 bytes, given explicitly so the NUL is kept). Each gets 400 and is closed.
  const std::string bad[] = {
      "BLAH\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx",
      "GET / HTTP/1.1\r\nBad Header: x\r\n\r\n",
      "POST /api/sign-in HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      std::string("GET /\0 HTTP/1.1\r\n\r\n", 19),
  };
  for (const std::string& raw : bad) {
    SCOPED_TRACE(raw);
    RawClient c(port);
    ASSERT_TRUE(c.send(raw));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u);
    EXPECT_TRUE(c.closed_within(5s));
  }
  auto thrown = fetch(get("/api/me"));
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->status, 500u);
  // Only the outer context of the thrown error reaches the client; the inner "disk I/O error" text
  // is not sent.
  EXPECT_EQ(thrown->body, R"({"code":"ERROR","error":"load seat"})");

  // The first connection is still open and served.
  ASSERT_TRUE(other.send(get("/api/health")));
  auto r = other.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

// Destroying the runtime without calling stop() drops the server's tasks, and the idle client
// still sees its connection closed.
TEST(LocalServerShutdown, DroppingTheRuntimeUnderARunningServerEndsCleanly) {
  TempDir dir;
  auto rt = std::make_unique<Runtime>(2, 2);
  auto app = make_test_app(dir, *rt, std::make_shared<vellix::testing::ManualClock>(kNow));
  auto started = std::make_shared<std::atomic<int>>(0);
  ServerOptions o;
  o.handlers = default_handlers();
  o.handlers->api_me = slow(started, std::chrono::hours(1));
  LocalServer server = start_local_server(*rt, app, loopback_listener(*rt), std::move(o));
  std::uint16_t port = server.local_endpoint()->port();
  RawClient idle(port);
  ASSERT_TRUE(idle.send(get("/")));
  ASSERT_TRUE(idle.read_reply());
  RawClient stuck(port);
  ASSERT_TRUE(stuck.send(get("/api/me")));
  ASSERT_TRUE(vellix::testing::eventually([&] { return *started == 1; }));
  app.reset();
  rt.reset();  // no stop(): the tasks are dropped with the runtime
  EXPECT_TRUE(idle.closed_within(5s));
}

// Bytes allocated by the whole program while one request is answered.
class MemoryTest : public RecordingServerTest {
 protected:
  // Counts what the whole program allocates between sending the request and reading the reply, so
  // background work in that window is counted too.
  std::size_t cost(const std::string& raw, unsigned status) {
    RawClient c(port);
    std::size_t before = allocated_bytes();
    EXPECT_TRUE(c.send(raw));
    auto r = c.read_reply();
    std::size_t after = allocated_bytes();
    EXPECT_TRUE(r);
    if (r) EXPECT_EQ(r->status, status);
    return after - before;
  }
};

TEST_F(MemoryTest, ABodyIsHeldOnceAndARefusedOneNotAtAll) {
  constexpr std::size_t kBody = 1u << 20;
  // The prefix up to the opening quote is 13 characters and the closing part from the quote to the
  // brace is 15, so padding with kBody - 28 letters makes the body exactly 1 MiB.
  std::string json_body = R"({"username":")" + std::string(kBody - 28, 'a') + R"(","pin":"1234"})";
  ASSERT_LE(json_body.size(), kBody);
  std::string plain =
      request("POST", "/api/sign-in", std::string(kBody, 'x'), "Content-Type: text/plain\r\n");
  std::string json = request("POST", "/api/sign-in", json_body, "Content-Type: application/json\r\n");
  // Declares 100 MiB (104857600 bytes) but sends only 256 KiB, enough to show the server refuses
  // with 413 instead of reserving the declared length.
  std::string oversized = "POST /api/sign-in HTTP/1.1\r\nHost: t\r\nContent-Length: 104857600\r\n\r\n" +
                          std::string(256 * 1024, 'x');
  std::string page = get("/");

  std::size_t small = cost(page, 200);
  std::size_t refused_type = cost(plain, 415);
  std::size_t read = cost(json, 200);
  std::size_t too_large = cost(oversized, 413);
  std::printf(
      "bytes allocated: page %zu, 1 MiB body refused as text %zu, 1 MiB JSON body read %zu, "
      "100 MiB declared %zu\n",
      small, refused_type, read, too_large);

  // A plain page request stays under 64 KiB, the baseline for the other costs.
  EXPECT_LT(small, 64u * 1024);
  // The server keeps one copy of a body, grown as its bytes arrive (never
  // reserved at the length it declares): all it allocates for it on the way
  // stays under twice the body, and the rest stays small.
  EXPECT_LT(refused_type, 2 * kBody + 128 * 1024);
  // The record reader adds copies of its own while it reads a body.
  EXPECT_LT(read, 10 * kBody);
  // A body past the cap is never stored.
  EXPECT_LT(too_large, 128u * 1024);
}

}  // namespace
}  // namespace vellix::server::testing

namespace vellix::server::testing {
namespace {

// The listener's descriptor is released from its owner and adopted by number; the server then
// answers on it, and an invalid descriptor (-1) comes back as an Error.
TEST_F(LifecycleTest, ASocketHandedOverByItsDescriptorIsServed) {
  auto acc = loopback_listener(rt);
  int fd = acc.release();
  server.emplace(start_local_server(rt, app, adopt_listening_socket(rt, fd)));
  port = server->local_endpoint()->port();
  auto r = fetch(get("/api/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);

  ListenSocket bad = adopt_listening_socket(rt, -1);
  ASSERT_TRUE(std::holds_alternative<Error>(bad));
}

TEST_F(LifecycleTest, NoHeaderTokenPinOrBodyIsEverLogged) {
  // Trace level makes the server log as much as it can, so any leak of a header, token, PIN or
  // body would show in the captured lines.
  log::init("trace");
  {
    log::Capture capture;
    ServerOptions o;
    o.handlers = default_handlers();
    o.handlers->api_me = [](Call) -> awaitable<Response> {
      throw Error("seat read failed");
      co_return text_reply(200, "never");
    };
    start(std::move(o));
    const std::string secret_headers = "Authorization: Bearer tok-5b1c-SECRET\r\nCookie: c=SECRET\r\n";
    // The requests carry secrets in headers, a string PIN, a numeric PIN, a truncated JSON body, a
    // form body, a badly encoded path, an oversized declared body and a garbage request line.
    const std::string raws[] = {
        request("POST", "/api/sign-in", R"({"username":"ada","pin":"9876SECRET"})",
                secret_headers + "Content-Type: application/json\r\n"),
        request("POST", "/api/sign-in", R"({"username":"ada","pin":9876})",
                "Content-Type: application/json\r\n"),
        request("POST", "/api/sign-in", R"({"pin":"SECRET)", "Content-Type: application/json\r\n"),
        request("POST", "/api/sign-in", "pin=SECRET", secret_headers),
        get("/api/me", secret_headers),
        get("/api/sessions/SECRET%zz", secret_headers),
        "POST /api/sign-in HTTP/1.1\r\n" + secret_headers + "Content-Length: 99999999\r\n\r\nSECRET",
        "GARBAGE SECRET\r\n" + secret_headers + "\r\n",
    };
    for (const std::string& raw : raws) {
      RawClient c(port);
      ASSERT_TRUE(c.send(raw));
      c.read_reply();
    }
    // Stopping first means every connection has ended, with its log lines written, before the
    // capture is checked.
    stop();
    for (const std::string& line : capture.lines()) {
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
      EXPECT_EQ(line.find("9876"), std::string::npos) << line;
    }
  }
  // Sets the log level back to info so later tests are not left at trace.
  log::init("info");
}

}  // namespace
}  // namespace vellix::server::testing

namespace vellix::server::testing {
namespace {

TEST_F(LifecycleTest, AClientThatStopsReadingIsClosedAfterTheWriteTime) {
  std::filesystem::create_directories(app->pictures_dir);
  {
    // A 24 MiB picture, far more than the socket buffers can hold, so the write blocks once the
    // client stops reading.
    std::ofstream big(app->pictures_dir / "big.png", std::ios::binary);
    std::string chunk(1 << 20, 'p');
    for (int i = 0; i < 24; ++i) big << chunk;
  }
  ServerOptions o;
  o.write_timeout = 300ms;
  start(std::move(o));
  RawClient reader_that_never_reads(port);
  ASSERT_TRUE(reader_that_never_reads.send(get("/assets/big.png")));
  // Waits until the connection is counted, so the later count of zero can only mean it was closed,
  // not that it was never accepted.
  ASSERT_TRUE(vellix::testing::eventually([&] { return server->connections() == 1; }));
  // With a 300 ms write timeout, the stalled write ends the connection well within the 10 s
  // allowed.
  EXPECT_TRUE(vellix::testing::eventually([&] { return server->connections() == 0; }, 10s));
}

}  // namespace
}  // namespace vellix::server::testing
