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
    // Counted while its first head is awaited, and again once its answer is
    // written (right after the client has read it).
    const std::size_t evictable = server->evictable_connections();
    served(*c);
    EXPECT_TRUE(evictable_again(evictable));
    return c;
  }

  // Waits until `n` connections could give way to a newcomer.
  bool evictable_again(std::size_t n) {
    return eventually([&] { return server->evictable_connections() == n; }, 10s);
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
  ASSERT_TRUE(evictable_again(2));  // the kept-alive one, and the first newcomer once answered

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

// A request's body is charged by the memory it holds as its bytes arrive,
// never by the length it declares; one device holds at most an eighth of
// the budget; the share comes back when the request ends; a declared length
// that no device could ever hold is refused at its head.
TEST_F(ServerTest, RequestBodiesTogetherStayWithinTheBudget) {
  ServerOptions o;
  o.body_budget = 8u << 20;  // a device's share: 1 MiB
  o.body_limit = 2u << 20;
  start(std::move(o));
  auto head = [](std::size_t length) {
    return "POST /exam/1 HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  constexpr std::size_t kMiB = 1u << 20;

  // Declared, not sent: nothing held. Then 100 KiB arrives: about that much.
  RawClient holder(port, from("127.0.0.2"));
  ASSERT_TRUE(holder.send(head(kMiB)));
  ASSERT_TRUE(eventually([&] { return server->connections() == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server->body_bytes_held(), 0u);
  ASSERT_TRUE(holder.send(std::string(100u << 10, 'x')));
  ASSERT_TRUE(eventually([&] { return server->body_bytes_held() >= (100u << 10); }));
  EXPECT_LE(server->body_bytes_held(), 200u << 10);

  // All but its last byte: the device holds its whole share (the body's
  // memory is the length it declared, and no more).
  ASSERT_TRUE(holder.send(std::string(kMiB - 1 - (100u << 10), 'x')));
  ASSERT_TRUE(eventually([&] { return server->body_bytes_held() == kMiB; }));

  // So a small body more from that device is refused; another device's is
  // read.
  const std::string small = head(20u << 10) + std::string(20u << 10, 'y');
  RawClient same(port, from("127.0.0.2"));
  ASSERT_TRUE(same.send(small));
  auto refused = same.read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->body, "Server busy");
  EXPECT_TRUE(same.closed_within(5s));
  RawClient other(port, from("127.0.0.3"));
  ASSERT_TRUE(other.send(small));
  auto read = other.read_reply();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, 200u);

  // The held request ends: its share comes back.
  ASSERT_TRUE(holder.send("x"));
  auto done = holder.read_reply();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200u);
  EXPECT_TRUE(eventually([&] { return server->body_bytes_held() == 0; }));
  RawClient after(port, from("127.0.0.2"));
  ASSERT_TRUE(after.send(small));
  auto again = after.read_reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);

  // Longer than a device's share (within the body limit): refused at once.
  RawClient large(port, from("127.0.0.4"));
  ASSERT_TRUE(large.send(head(kMiB + 1)));
  auto big = large.read_reply();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 503u);
}

// Devices that hold bodies cannot shut out another: two devices keep 32
// connections each that declare a megabyte and send nothing, eight more
// send megabyte bodies slowly until the budget outside its reserve is
// full; a third device's sign-in and answer are still read and answered,
// and the bodies' memory never passes the budget.
TEST_F(ServerTest, DevicesHoldingBodiesCannotShutOutAnotherDevice) {
  Recorder recorder;
  ServerOptions o;
  o.body_budget = 8u << 20;  // a device's share and the reserve: 1 MiB each
  o.handlers = recorder.handlers();
  start(std::move(o));
  constexpr std::size_t kMiB = 1u << 20;
  const std::string declared =
      "POST /api/sign-in HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048576\r\n\r\n";
  constexpr std::string_view kJson = "Content-Type: application/json\r\n";

  std::atomic<std::size_t> most{0};
  // Stopped and joined however the test ends: a failed assertion reports,
  // it does not abort the run.
  std::jthread sampler([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      most = std::max(most.load(), server->body_bytes_held());
      std::this_thread::sleep_for(1ms);
    }
  });
  auto learner_is_served = [&](std::string_view stage) {
    SCOPED_TRACE(stage);
    RawClient learner(port, from("127.0.0.200"));
    ASSERT_TRUE(learner.send(request("POST", "/api/sign-in", R"({"username":"ada","pin":"1234"})", kJson)));
    auto signed_in = learner.read_reply();
    ASSERT_TRUE(signed_in);
    EXPECT_EQ(signed_in->status, 200u);
    EXPECT_EQ(signed_in->body, "api_sign_in");
    ASSERT_TRUE(learner.send(request("POST", "/api/sessions/s/answer",
                                     R"({"questionId":"q1","option":2,"typed":null,"current":0})", kJson)));
    auto answered = learner.read_reply();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200u);
    EXPECT_EQ(answered->body, "api_answer id=s");
  };

  std::vector<std::unique_ptr<RawClient>> silent;
  for (int device = 2; device <= 3; ++device) {
    for (int i = 0; i < 32; ++i) {
      silent.push_back(std::make_unique<RawClient>(port, from("127.0.0." + std::to_string(device))));
      ASSERT_TRUE(silent.back()->send(declared));
    }
  }
  ASSERT_TRUE(eventually([&] { return server->connections() == 64; }));
  std::this_thread::sleep_for(100ms);  // their heads are read
  EXPECT_EQ(server->body_bytes_held(), 0u);
  learner_is_served("beside 64 declared bodies");

  // Eight devices, a megabyte each, 64 KiB at a time by turns. Seven fill
  // the budget outside the reserve; the one whose body would pass it is
  // refused.
  std::vector<std::unique_ptr<RawClient>> senders;
  for (int device = 0; device < 8; ++device) {
    senders.push_back(std::make_unique<RawClient>(port, from("127.0.1." + std::to_string(device + 1))));
    ASSERT_TRUE(senders.back()->send(declared));
  }
  const std::string piece(64u << 10, 'x');
  for (std::size_t sent = 0; sent < kMiB - 1;) {
    const std::size_t n = std::min(piece.size(), kMiB - 1 - sent);
    for (auto& s : senders) s->send(std::string_view(piece).substr(0, n));
    sent += n;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually([&] { return server->body_bytes_held() == 7 * kMiB; }, 10s))
      << server->body_bytes_held();
  int refused = 0;
  for (auto& s : senders) {
    if (s->silent_for(20ms)) continue;
    auto r = s->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503u);
    ++refused;
  }
  EXPECT_EQ(refused, 1);
  learner_is_served("beside seven devices holding all but the reserve");
  for (auto& c : silent) EXPECT_TRUE(c->silent_for(0ms)) << "a declared body waits, unrefused";

  sampler.request_stop();
  sampler.join();
  EXPECT_LE(most.load(), 8 * kMiB);
  EXPECT_EQ(*recorder.runs, 4);
}

}  // namespace
}  // namespace vellix::server::testing
