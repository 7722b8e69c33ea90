// Connection slots: which connection gives way to a newcomer when the server
// is full or one device holds its own cap, which never does, and what waits
// instead. Devices are played by loopback source addresses (127.0.0.2, ...).

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <fstream>
#include <random>
#include <thread>

#include "server/server_fixture.hpp"

namespace vellix::server::testing {
namespace {

using vellix::testing::eventually;

// A handler that says when it started and answers once the gate opens (or
// after 20 s, so that no test can hang on it).
struct Gate {
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> opened = std::make_shared<std::atomic<bool>>(false);

  Handler handler() const {
    return [started = started, opened = opened](Call) -> awaitable<Response> {
      ++*started;
      asio::steady_timer t(co_await asio::this_coro::executor);
      for (int i = 0; i < 4000 && !*opened; ++i) {
        t.expires_after(5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      co_return text_reply(200, "gated");
    };
  }
  void open() { *opened = true; }
};

Connect from(std::string address) { return Connect{.from = std::move(address)}; }

// A body of 10 bytes of which only the first 5 are sent: its head is
// complete, so the connection is protected while the rest is awaited.
constexpr std::string_view kHalfBody = "POST /exam/1 HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n12345";
// A head still arriving.
constexpr std::string_view kHalfHead = "GET /api/health HTTP/1.1\r\nHo";

class SlotsTest : public ServerTest {
 protected:
  void start_with(std::size_t max, std::size_t per_address) {
    std::filesystem::create_directories(app->pictures_dir);
    {
      std::ofstream big(app->pictures_dir / "big.png", std::ios::binary);
      std::string chunk(1 << 20, 'p');
      for (int i = 0; i < kPictureMiB; ++i) big << chunk;
    }
    ServerOptions o;
    o.max_connections = max;
    o.max_connections_per_address = per_address;
    o.handlers = default_handlers();
    o.handlers->api_me = gate.handler();
    start(std::move(o));
  }

  // Connects and waits until the server has taken the connection in.
  std::unique_ptr<RawClient> connect(const Connect& how = {}) {
    std::size_t before = server->connections();
    auto c = std::make_unique<RawClient>(port, how);
    EXPECT_TRUE(eventually([&] { return server->connections() == before + 1; }, 10s));
    return c;
  }

  // A connection answered once and kept alive: evictable from the moment
  // its answer was written.
  std::unique_ptr<RawClient> kept_alive(const Connect& how = {}) {
    auto c = connect(how);
    served(*c);
    // The server marks it evictable right after writing the answer the
    // client has just read; let that happen before the next step.
    std::this_thread::sleep_for(50ms);
    return c;
  }

  static void served(RawClient& c) {
    ASSERT_TRUE(c.send(get("/api/health")));
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }

  static constexpr int kPictureMiB = 24;
  Gate gate;
};

TEST_F(SlotsTest, AFullServerGivesANewcomerTheSlotOfTheLongestEvictableConnectionNeverABusyOne) {
  start_with(5, 32);

  // Three busy connections: a body arriving, a handler running, an answer
  // being written to a client that does not read it.
  auto body_arriving = connect();
  ASSERT_TRUE(body_arriving->send(kHalfBody));
  auto handler_running = connect();
  ASSERT_TRUE(handler_running->send(get("/api/me")));
  ASSERT_TRUE(eventually([&] { return *gate.started == 1; }));
  auto answer_writing = connect(Connect{.receive_buffer = 4096});
  ASSERT_TRUE(answer_writing->send(get("/assets/big.png")));
  auto picture = answer_writing->read_head();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->status, 200u);

  // Two evictable ones: a head still arriving, then (later) a kept-alive
  // connection between requests.
  auto head_arriving = connect();
  ASSERT_TRUE(head_arriving->send(kHalfHead));
  auto idle = kept_alive();
  ASSERT_EQ(server->connections(), 5u);

  // Each newcomer displaces the connection evictable the longest: the head
  // that began arriving first, then the kept-alive one, then the first
  // newcomer (kept alive since its answer).
  RawClient first(port);
  ASSERT_TRUE(first.send(get("/api/health")));
  EXPECT_TRUE(head_arriving->closed_within(5s));
  auto r = first.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_FALSE(head_arriving->read_reply()) << "a cut-off head is not answered";
  std::this_thread::sleep_for(50ms);  // as in kept_alive()

  RawClient second(port);
  served(second);
  EXPECT_TRUE(idle->closed_within(5s));

  RawClient third(port);
  served(third);
  EXPECT_TRUE(first.closed_within(5s));
  EXPECT_EQ(server->connections(), 5u);

  // The busy ones kept their slots throughout and finish as if alone.
  ASSERT_TRUE(body_arriving->send("67890"));
  auto page = body_arriving->read_reply();
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  gate.open();
  auto gated = handler_running->read_reply();
  ASSERT_TRUE(gated);
  EXPECT_EQ(gated->body, "gated");
  std::size_t got = 0;
  for (std::string part; (part = answer_writing->read_bytes(1 << 20, 5s)).size() > 0;) {
    got += part.size();
    if (got == std::size_t(kPictureMiB) << 20) break;
  }
  EXPECT_EQ(got, std::size_t(kPictureMiB) << 20);
}

TEST_F(SlotsTest, WhenEveryConnectionIsBusyANewcomerWaitsInTheBacklogUntilOneEnds) {
  start_with(2, 32);
  auto body_arriving = connect();
  ASSERT_TRUE(body_arriving->send(kHalfBody));
  auto handler_running = connect();
  ASSERT_TRUE(handler_running->send(get("/api/me")));
  ASSERT_TRUE(eventually([&] { return *gate.started == 1; }));

  RawClient waiting(port);  // the listen backlog takes it
  ASSERT_TRUE(waiting.send(get("/api/health")));
  EXPECT_TRUE(waiting.silent_for(300ms));
  EXPECT_EQ(server->connections(), 2u);

  body_arriving.reset();  // that connection ends: its slot goes to the newcomer
  auto r = waiting.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);

  // The handler that ran all along is answered.
  gate.open();
  auto gated = handler_running->read_reply();
  ASSERT_TRUE(gated);
  EXPECT_EQ(gated->body, "gated");
}

TEST_F(SlotsTest, ADeviceOverItsCapLosesItsOwnOldestEvictableConnectionOrIsRefusedWhenAllAreBusy) {
  start_with(100, 2);
  // Another device's connection, evictable the longest of all.
  auto other = kept_alive(from("127.0.0.3"));
  auto x1 = kept_alive(from("127.0.0.2"));
  auto x2 = kept_alive(from("127.0.0.2"));

  // A third from 127.0.0.2 displaces that device's oldest, nobody else's.
  auto x3 = std::make_unique<RawClient>(port, from("127.0.0.2"));
  served(*x3);
  EXPECT_TRUE(x1->closed_within(5s));
  served(*x2);
  served(*other);

  // With both its connections busy, a newcomer from 127.0.0.2 is closed at
  // once, unanswered; other devices are still let in.
  ASSERT_TRUE(x2->send(get("/api/me")));
  ASSERT_TRUE(x3->send(get("/api/me")));
  ASSERT_TRUE(eventually([&] { return *gate.started == 2; }));
  RawClient refused(port, from("127.0.0.2"));
  refused.send(get("/api/health"));
  EXPECT_TRUE(refused.closed_within(5s));
  EXPECT_FALSE(refused.read_reply());
  RawClient newcomer(port, from("127.0.0.4"));
  served(newcomer);
  served(*other);

  gate.open();
  for (RawClient* c : {x2.get(), x3.get()}) {
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "gated");
  }
}

// Many devices opening, using and dropping connections at once against a
// small cap: evictions race with connections becoming busy and ending. Every
// answer that arrives is whole and right, the cap holds, and the server
// still stops cleanly.
TEST_F(SlotsTest, ChurnPastTheCapKeepsTheCapAndEveryAnswerWhole) {
  start_with(6, 3);
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&, i] {
      std::mt19937 rng(static_cast<unsigned>(i));
      const std::string address = "127.0.0." + std::to_string(2 + i % 4);
      while (!done) {
        try {
          RawClient c(port, from(address), 2s);
          int requests = 1 + static_cast<int>(rng() % 3);
          for (int k = 0; k < requests; ++k) {
            if (!c.send(get("/api/health"))) break;
            auto r = c.read_reply();
            if (!r) break;  // displaced: closed without an answer
            if (r->status == 200 && r->body.find("\"ok\":true") != std::string::npos)
              ++answered;
            else
              ++wrong;
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
          }
        } catch (const std::runtime_error&) {
          // connect failed: the backlog was full for a moment
        }
      }
    });
  }
  std::size_t most = 0;
  auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    most = std::max(most, server->connections());
    std::this_thread::sleep_for(1ms);
  }
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_LE(most, 6u);
  EXPECT_GT(answered.load(), 50);
  EXPECT_EQ(wrong.load(), 0);
  stop();
}

}  // namespace
}  // namespace vellix::server::testing

namespace vellix::server::testing {
namespace {

TEST(ConnectionCap, FollowsTheOpenFileLimitAndLeavesTheRestOfTheProgramItsShare) {
  std::size_t last = 0;
  for (std::uint64_t limit : {16u, 256u, 1024u, 4096u, 20000u, 65536u, 1048576u}) {
    SCOPED_TRACE(limit);
    std::size_t cap = connection_cap(limit);
    EXPECT_GE(cap, 1u);
    EXPECT_GE(cap, last) << "a higher limit never gives fewer connections";
    // Room for the store, cloud calls and the rest, and a picture file for
    // a share of the connections.
    EXPECT_LE(cap + std::min<std::uint64_t>(256, limit / 2) + cap / 3, limit);
    last = cap;
  }
  // A room of 250 phones, six connections each, and a hostile device's 2,000
  // fit in the limit the program raises itself to.
  EXPECT_GE(connection_cap(65536), 250u * 6 + 2000);
}

}  // namespace
}  // namespace vellix::server::testing

namespace vellix::server::testing {
namespace {

// The runtime goes while the accept loop waits for a slot and a connection
// ends under it (waking the loop as the runtime winds down).
TEST(SlotsShutdown, DroppingTheRuntimeWhileANewcomerWaitsForASlotEndsCleanly) {
  TempDir dir;
  auto rt = std::make_unique<Runtime>(2, 2);
  auto app = make_test_app(dir, *rt, std::make_shared<vellix::testing::ManualClock>(kNow));
  Gate gate;
  ServerOptions o;
  o.max_connections = 1;
  o.handlers = default_handlers();
  o.handlers->api_me = gate.handler();
  LocalServer server = start_local_server(*rt, app, loopback_listener(*rt), std::move(o));
  std::uint16_t port = server.local_endpoint()->port();
  RawClient busy(port);
  ASSERT_TRUE(busy.send(get("/api/me")));
  ASSERT_TRUE(eventually([&] { return *gate.started == 1; }));
  RawClient waiting(port);
  ASSERT_TRUE(waiting.send(get("/api/health")));
  EXPECT_TRUE(waiting.silent_for(200ms));
  app.reset();
  rt.reset();
  EXPECT_TRUE(busy.closed_within(5s));
  EXPECT_TRUE(waiting.closed_within(5s));
  EXPECT_EQ(server.connections(), 0u);
}

// Bodies still arriving hold memory however many devices send them: all
// connections together hold at most the body budget, and a request that
// would pass it is answered 503; the budget comes back when a request ends.
TEST_F(ServerTest, RequestBodiesTogetherStayWithinTheBudget) {
  ServerOptions o;
  o.body_budget = 100;
  start(std::move(o));
  const std::string head = "POST /api/health HTTP/1.1\r\nHost: t\r\nContent-Length: 60\r\n\r\n";

  // 60 declared bytes of which 10 are sent: the head is complete, so the
  // request holds 60 bytes of the budget while the rest is awaited. Another
  // 60 would pass 100. Which of the two is read first is up to the server:
  // a newcomer read first gets through and ends (giving its share back), and
  // the holder read while it ran is refused; then both are tried again.
  std::optional<RawClient> holding;
  std::optional<Reply> refused;
  ASSERT_TRUE(eventually([&] {
    if (!holding || !holding->silent_for(0ms)) {
      holding.emplace(port);
      if (!holding->send(head + std::string(10, 'x'))) return false;
    }
    RawClient c(port);
    if (!c.send(head + std::string(60, 'y'))) return false;
    refused = c.read_reply();
    return refused && refused->status == 503;
  }, 10s));
  EXPECT_EQ(refused->body, "Server busy");

  // The held request ends: its share comes back.
  ASSERT_TRUE(holding->send(std::string(50, 'x')));
  auto done = holding->read_reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 405u);
  RawClient after(port);
  ASSERT_TRUE(after.send(head + std::string(60, 'z')));
  auto r = after.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405u);

  // A body larger than the whole budget is refused at its head.
  RawClient large(port);
  ASSERT_TRUE(large.send("POST /api/health HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\n\r\n"));
  auto big = large.read_reply();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 503u);
}

}  // namespace
}  // namespace vellix::server::testing
