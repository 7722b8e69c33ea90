// Learner server under load: 64 keep-alive connections on 127.0.0.1 send
// requests back to back; each line gives requests per second and the 99th
// percentile of the time one request takes.
//
//   trivial   a bare Beast server of this benchmark's own answering "ok"
//             (what parsing and writing HTTP costs at all)
//   fallback  the learner server's learner application page (GET /exam/1)
//   health    the learner server's GET /api/health (two setting reads)
//
// The cases take turns in five short rounds, so that a passing load on the
// machine touches all of them alike; each line gives the median round, and
// the last line the median of the rounds' ratios fallback / trivial (goal:
// at least 0.5).
//   bench_learner_load [seconds per case]   (default 3)

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "server/local_server.hpp"
#include "state/app.hpp"

using namespace vellix;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 64;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

tcp::acceptor listener(Runtime& rt) {
  tcp::acceptor acc(rt.executor());
  acc.open(tcp::v4());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  acc.listen(128);
  return acc;
}

// ---- the trivial Beast server ---------------------------------------------

awaitable<void> trivial_session(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(stream, buffer, req, kTuple);
    if (ec) break;
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "text/plain");
    res.keep_alive(req.keep_alive());
    res.body() = "ok";
    res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, kTuple);
    if (wec || !req.keep_alive()) break;
  }
}

awaitable<void> trivial_server(tcp::acceptor acc) {
  for (;;) {
    auto [ec, socket] = co_await acc.async_accept(asio::make_strand(acc.get_executor()), kTuple);
    if (ec) break;
    asio::co_spawn(socket.get_executor(), trivial_session(std::move(socket)), asio::detached);
  }
}

// ---- the load generator -----------------------------------------------------

struct Result {
  double per_second = 0;
  double p99_ms = 0;
  std::size_t errors = 0;
};

struct Shared {
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<double> latencies_us;
  std::size_t errors = 0;
};

awaitable<void> client(tcp::endpoint to, std::string raw, std::shared_ptr<Shared> shared) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [cec] = co_await socket.async_connect(to, kTuple);
  std::vector<double> mine;
  mine.reserve(1 << 16);
  std::size_t errors = 0;
  if (cec) ++errors;
  std::string buf;
  while (!cec && !shared->stop) {
    auto t0 = Steady::now();
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(raw), kTuple);
    if (wec) {
      ++errors;
      break;
    }
    auto [rec, head] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (rec) {
      ++errors;
      break;
    }
    std::size_t length = 0;
    std::string_view h(buf.data(), head);
    if (auto at = h.find("Content-Length: "); at != std::string_view::npos)
      std::from_chars(h.data() + at + 16, h.data() + h.size(), length);
    if (!h.starts_with("HTTP/1.1 200")) ++errors;
    if (buf.size() < head + length) {
      auto [bec, bn] = co_await asio::async_read(socket, asio::dynamic_buffer(buf),
                                                 asio::transfer_exactly(head + length - buf.size()), kTuple);
      if (bec) {
        ++errors;
        break;
      }
    }
    buf.erase(0, head + length);
    mine.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  std::lock_guard g(shared->mu);
  shared->latencies_us.insert(shared->latencies_us.end(), mine.begin(), mine.end());
  shared->errors += errors;
}

Result load(std::uint16_t port, std::string_view target, double seconds) {
  std::string raw = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n", target, port);
  asio::io_context io;
  auto shared = std::make_shared<Shared>();
  tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  for (int i = 0; i < kConnections; ++i)
    asio::co_spawn(asio::make_strand(io), client(to, raw, shared), asio::detached);
  std::vector<std::thread> threads;
  auto t0 = Steady::now();
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  shared->stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();

  Result r;
  auto& l = shared->latencies_us;
  r.per_second = static_cast<double>(l.size()) / elapsed;
  if (!l.empty()) {
    auto k = static_cast<std::size_t>(0.99 * static_cast<double>(l.size() - 1));
    std::nth_element(l.begin(), l.begin() + static_cast<std::ptrdiff_t>(k), l.end());
    r.p99_ms = l[k] / 1000.0;
  }
  r.errors = shared->errors;
  return r;
}

constexpr int kRounds = 5;

// The round with the median rate; errors of all rounds.
Result median(std::vector<Result> rounds) {
  std::size_t errors = 0;
  for (const Result& r : rounds) errors += r.errors;
  std::sort(rounds.begin(), rounds.end(),
            [](const Result& a, const Result& b) { return a.per_second < b.per_second; });
  Result m = rounds[rounds.size() / 2];
  m.errors = errors;
  return m;
}

void print(std::string_view name, const Result& r) {
  fmt::print("{:<10} {:>10.0f} requests/s   p99 {:>7.3f} ms{}\n", name, r.per_second, r.p99_ms,
             r.errors ? fmt::format("   ({} errors)", r.errors) : std::string());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  log::init("warn");

  auto dir = std::filesystem::temp_directory_path() / fmt::format("vellix-bench-learner-{}", getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    Runtime rt(4, 4);
    crypto::Key32 seed{};
    crypto::Key32 data{};
    auto app = std::make_shared<App>(App::Parts{
        .db = db::Db::open((dir / "vellix.db").string(), rt.blocking_executor()),
        .device_id = "0123456789abcdef0123456789abcdef",
        .data_dir = dir,
        .pictures_dir = dir / "pictures",
        .version = "0.2.0",
        .device_key = crypto::SigningKey::from_seed(seed),
        .data_key = data,
    });

    tcp::acceptor trivial_acc = listener(rt);
    std::uint16_t trivial_port = trivial_acc.local_endpoint().port();
    asio::co_spawn(rt.executor(), trivial_server(std::move(trivial_acc)), asio::detached);

    server::LocalServer learner = server::start_local_server(rt, app, listener(rt));
    std::uint16_t port = learner.local_endpoint()->port();

    fmt::print("{} keep-alive connections, {:.1f} s per case in {} rounds\n", kConnections, seconds, kRounds);
    std::vector<Result> trivial, fallback, health;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      trivial.push_back(load(trivial_port, "/", seconds / kRounds));
      fallback.push_back(load(port, "/exam/1", seconds / kRounds));
      health.push_back(load(port, "/api/health", seconds / kRounds));
      ratios.push_back(fallback.back().per_second / trivial.back().per_second);
    }
    print("trivial", median(trivial));
    print("fallback", median(fallback));
    print("health", median(health));
    std::sort(ratios.begin(), ratios.end());
    fmt::print("ratio fallback/trivial: {:.2f}\n", ratios[ratios.size() / 2]);

    learner.stop();
    rt.block_on(learner.wait());
  }
  std::filesystem::remove_all(dir);
  return 0;
}
