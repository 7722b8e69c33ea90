// Seat assignment of a whole room while learners' devices poll the learner
// server, against the in-process fake cloud on 127.0.0.1.
//
// The fake's centre holds 100 seats bound to this computer (by a first
// check-in; the core is in personal mode, so it starts no LAN presence).
// assign_seats gives all 100 an owner in one call: one desktopSeatsAssign,
// one store of the seats, then per seat a new PIN hashed at the real cost
// on the hashing pool and stored. Meanwhile 50 clients, each a keep-alive
// connection from a loopback address of its own device, poll /api/health on
// the learner server of the same runtime, one request every 10 ms.
//
// Printed: the cost of one hash_pin, the time per seat, and the median, 99th
// percentile and slowest health reply while the assignment ran ("busy"),
// and, for comparison, the median and 99th percentile in the second of
// polling before it ("idle"). Goals: under 60 ms per seat; health p99 under
// 25 ms while the assignment runs (hashing never holds a worker the server
// needs). Exits with 1 when a goal is missed.
//
//   bench_centre [rounds]   (default 3; the figures of every round, goals on all)

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/random.hpp"
#include "bench_app.hpp"
#include "centre/seats.hpp"
#include "crypto/pin_hash.hpp"
#include "db/settings.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "http_reply.hpp"
#include "load_client.hpp"
#include "load_stats.hpp"
#include "server/local_server.hpp"
#include "state/app.hpp"
#include "sync/check_in.hpp"
#include "sync/cloud_session.hpp"

using namespace vellix;
using namespace vellix::bench;

namespace {

constexpr int kSeats = 100;
constexpr int kClients = 50;
constexpr auto kPollEvery = std::chrono::milliseconds(10);
constexpr double kSeatGoalMs = 60;
constexpr double kHealthP99GoalMs = 25;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Health replies, recorded with the phase they fell in.
struct Polls {
  std::mutex mu;
  std::vector<double> idle, busy;
  std::size_t failures = 0;
  std::atomic<bool> assigning{false};
  std::atomic<bool> stop{false};

  void add(double t, bool ok, bool during) {
    std::lock_guard g(mu);
    if (!ok) ++failures;
    (during ? busy : idle).push_back(t);
  }
};

// One device's poller: a keep-alive connection, GET /api/health every
// kPollEvery until told to stop.
awaitable<void> poll_health(tcp::endpoint to, asio::ip::address_v4 device, std::shared_ptr<Polls> polls) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (co_await connect_from(socket, device, to)) {
    polls->add(0, false, polls->assigning);
    co_return;
  }
  const std::string raw = get_request(to.port(), "/api/health");
  std::string buf;
  asio::steady_timer wait(socket.get_executor());
  while (!polls->stop) {
    const bool during = polls->assigning;
    auto t0 = Steady::now();
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(raw), kTuple);
    ReplyRead reply{};
    if (!wec) reply = co_await read_reply(socket, buf);
    const bool ok = !wec && !reply.ec && reply.status == 200;
    polls->add(ms(Steady::now() - t0), ok, during && polls->assigning);
    if (!ok) co_return;
    wait.expires_after(kPollEvery);
    co_await wait.async_wait(kTuple);
  }
}

struct Round {
  double per_seat_ms = 0;
  double idle_p50 = 0, idle_p99 = 0;
  double busy_p50 = 0, busy_p99 = 0, busy_max = 0;
  std::size_t busy_polls = 0, failures = 0;
  bool all_given = false;
};

Round one_round() {
  fake::FakeCloud cloud;
  cloud.add_account(
      {.id = "stu-hall", .userName = "hall", .password = "pw", .firstName = "Hall", .lastName = "Owner"});
  nlohmann::json seats = nlohmann::json::array();
  for (int i = 1; i <= kSeats; ++i) seats.push_back(fake::blank_seat(fmt::format("seat-{:03}", i), i));
  cloud.set_centre("hall", {{"id", "c1"},
                            {"name", "Hall"},
                            {"state", "Lagos"},
                            {"phone", "0800"},
                            {"ownerUsername", "hall"},
                            {"createdAt", "2026-01-01T00:00:00.000Z"},
                            {"device", nullptr},
                            {"seats", seats}});

  std::string tmpl = (std::filesystem::temp_directory_path() / "vellix-bench-centre-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  const std::filesystem::path dir = tmpl;
  Round out;
  {
    Runtime rt;
    auto app = open_app(dir, rt);
    rt.block_on(db::set_setting(app->db, db::setting::kApiEndpoint, cloud.endpoint()));
    rt.block_on(db::set_setting(app->db, db::setting::kMode, "personal"));
    app->set_cloud_token(cloud.issue_token("hall"));
    rt.block_on(sync::run_check_in(app));  // binds the centre to this computer

    auto server = server::start_local_server(rt, app, loopback_listener(rt));
    const tcp::endpoint to = *server.local_endpoint();

    // The devices, on a context of their own.
    auto polls = std::make_shared<Polls>();
    asio::io_context clients;
    for (int c = 0; c < kClients; ++c) {
      asio::co_spawn(clients, poll_health(to, device_address(static_cast<std::uint32_t>(c)), polls),
                     asio::detached);
    }
    std::vector<std::thread> client_threads;
    for (int t = 0; t < 2; ++t) client_threads.emplace_back([&clients] { clients.run(); });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // idle polling first

    std::vector<records::NewOwner> rows;
    for (int i = 1; i <= kSeats; ++i) {
      rows.push_back({.seatId = fmt::format("seat-{:03}", i),
                      .fullName = fmt::format("Learner {}", i),
                      .username = fmt::format("learner{:03}", i),
                      .className = std::nullopt});
    }
    polls->assigning = true;
    auto t0 = Steady::now();
    std::vector<records::SeatCredential> given =
        rt.block_on(centre::assign_seats(app, std::move(rows), os_random()));
    auto t1 = Steady::now();
    polls->assigning = false;
    polls->stop = true;
    for (auto& t : client_threads) t.join();
    server.stop();
    rt.block_on(server.wait());

    out.all_given = given.size() == static_cast<std::size_t>(kSeats);
    out.per_seat_ms = ms(t1 - t0) / kSeats;
    std::lock_guard g(polls->mu);
    out.idle_p50 = percentile(polls->idle, 0.5);
    out.idle_p99 = percentile(polls->idle, 0.99);
    out.busy_p50 = percentile(polls->busy, 0.5);
    out.busy_p99 = percentile(polls->busy, 0.99);
    out.busy_max = polls->busy.empty() ? 0 : *std::max_element(polls->busy.begin(), polls->busy.end());
    out.busy_polls = polls->busy.size();
    out.failures = polls->failures;
    app.reset();
    rt.stop();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  log::init("warn");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // The cost of one hash on an idle thread, for reading the figures below.
  auto h0 = Steady::now();
  for (int i = 0; i < 10; ++i) (void)crypto::hash_pin("1234");
  fmt::print("hash_pin {:.2f} ms per call (on this thread)\n", ms(Steady::now() - h0) / 10);
  fmt::print("assign_seats of {} seats while {} devices poll /api/health every {} ms\n", kSeats, kClients,
             kPollEvery.count());
  fmt::print("  {:>5} {:>12} {:>10} {:>10} {:>10} {:>10} {:>10} {:>8}\n", "round", "ms per seat", "idle p50",
             "idle p99", "busy p50", "busy p99", "busy max", "polls");
  bool seat_met = true, health_met = true;
  for (int r = 1; r <= rounds; ++r) {
    Round x = one_round();
    fmt::print("  {:>5} {:>12.2f} {:>10.3f} {:>10.3f} {:>10.3f} {:>10.3f} {:>10.3f} {:>8}{}\n", r,
               x.per_seat_ms, x.idle_p50, x.idle_p99, x.busy_p50, x.busy_p99, x.busy_max, x.busy_polls,
               x.failures ? fmt::format("  ({} failed)", x.failures) : std::string());
    seat_met = seat_met && x.all_given && x.per_seat_ms < kSeatGoalMs;
    health_met = health_met && x.failures == 0 && x.busy_polls > 0 && x.busy_p99 < kHealthP99GoalMs;
  }
  print_goal("(a)", fmt::format("under {} ms per seat", kSeatGoalMs), seat_met);
  print_goal("(b)", fmt::format("health p99 under {} ms while assigning", kHealthP99GoalMs), health_met);
  return seat_met && health_met ? 0 : 1;
}
