// A class signing in at once: 250 seats, each with its own PIN hashed at the
// real cost, and 250 sign-ins sent together, one connection each, to the
// learner server on 127.0.0.1; each learner's connection comes from a
// loopback address of its own device (127.1.0.1, 127.1.0.2, ...).
//
// The server runs in a process of its own pinned to two cores (this program
// runs itself again under `taskset -c 0,1` with --server), so that its peak
// resident memory (VmHWM) can be read before and after the burst. Printed:
// the cost of one hash_pin and one verify_pin, the burst's total time, the
// median and 99th percentile of one sign-in, and the server's memory growth.
// Goals: every reply 200; total under 10 s; growth at most 2 x 20 MiB +
// 50 MiB.
//   bench_sign_in

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "bench_app.hpp"
#include "crypto/pin_hash.hpp"
#include "db/seats.hpp"
#include "db/settings.hpp"
#include "http_reply.hpp"
#include "load_client.hpp"
#include "load_stats.hpp"
#include "runtime/hashing_pool.hpp"
#include "server/local_server.hpp"
#include "state/app.hpp"

using namespace vellix;
using namespace vellix::bench;

namespace {

constexpr int kSeats = 250;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string pin_of(int i) { return fmt::format("{:04}", (i * 7919 + 1234) % 10000); }

// ---- the server process -------------------------------------------------------

// Serves the store in `dir` on 127.0.0.1 until its standard input closes;
// prints the port first.
int serve(const std::filesystem::path& dir) {
  Runtime rt;
  auto app = open_app(dir, rt);
  auto server = server::start_local_server(rt, app, loopback_listener(rt));
  fmt::print("{} {}\n", server.local_endpoint()->port(), hashing_pool(rt.executor().context()).capacity());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server.stop();
  rt.block_on(server.wait());
  return 0;
}

// ---- the load -------------------------------------------------------------------

struct Outcome {
  unsigned status = 0;
  double ms = 0;
  std::string error;  // what failed when there is no status
};

// Connects, waits for the start, sends one sign-in and reads its reply.
awaitable<void> one_sign_in(tcp::endpoint to, asio::ip::address_v4 device, std::string raw,
                            std::shared_ptr<std::atomic<int>> connected,
                            std::shared_ptr<std::atomic<bool>> go, Outcome* out) {
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code cec = co_await connect_from(socket, device, to);
  ++*connected;
  if (cec) {
    out->error = "connect: " + cec.message();
    co_return;
  }
  asio::steady_timer wait(socket.get_executor());
  while (!*go) {
    wait.expires_after(std::chrono::microseconds(200));
    co_await wait.async_wait(kTuple);
  }
  auto t0 = Steady::now();
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(raw), kTuple);
  if (wec) {
    out->error = "write: " + wec.message();
    co_return;
  }
  std::string buf;
  ReplyRead reply = co_await read_reply(socket, buf);
  if (reply.ec) {
    out->error = "read: " + reply.ec.message();
    co_return;
  }
  out->status = reply.status;
  if (!reply.status) out->error = "reply without a status";
  out->ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

template <class F>
double ms_per_call(int calls, F f) {
  auto t0 = Steady::now();
  for (int i = 0; i < calls; ++i) f(i);
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count() / calls;
}

}  // namespace

int main(int argc, char** argv) {
  log::init("warn");
  if (argc == 3 && std::string_view(argv[1]) == "--server") return serve(argv[2]);

  // The cost of one hash and one check, on this thread.
  std::string sample = crypto::hash_pin("1234");
  double hash_ms = ms_per_call(10, [](int) { (void)crypto::hash_pin("1234"); });
  double verify_ms = ms_per_call(10, [&](int i) {
    if (crypto::verify_pin(i % 2 ? "1234" : "0000", sample) != (i % 2 == 1)) std::abort();
  });
  fmt::print("hash_pin    {:7.2f} ms per call\nverify_pin  {:7.2f} ms per call\n", hash_ms, verify_ms);

  auto dir = std::filesystem::temp_directory_path() / fmt::format("vellix-bench-sign-in-{}", getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // 250 seats, hashed on all cores.
    std::vector<std::string> hashes(kSeats);
    std::atomic<int> next{0};
    std::vector<std::thread> hashers;
    for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
      hashers.emplace_back([&] {
        for (int i; (i = next++) < kSeats;) hashes[i] = crypto::hash_pin(pin_of(i));
      });
    }
    for (auto& t : hashers) t.join();

    Runtime rt(2, 4);
    auto app = open_app(dir, rt);
    std::vector<db::Seat> seats;
    for (int i = 0; i < kSeats; ++i) {
      db::Seat s;
      s.id = fmt::format("seat-{:03}", i);
      s.number = i + 1;
      s.username = fmt::format("learner{:03}", i);
      s.fullName = fmt::format("Learner {}", i);
      seats.push_back(std::move(s));
    }
    rt.block_on(db::upsert_seats(app->db, seats));
    rt.block_on(app->db.write([&hashes](SQLite::Database& c) {
      SQLite::Statement st(c, "UPDATE Seat SET pinHash = ?1 WHERE id = ?2");
      for (int i = 0; i < kSeats; ++i) {
        st.bind(1, hashes[i]);
        st.bind(2, fmt::format("seat-{:03}", i));
        st.exec();
        st.reset();
      }
    }));
    rt.block_on(db::set_setting(app->db, "mode", "centre"));
    rt.block_on(db::set_setting(app->db, "setupDone", "1"));
    app.reset();
    rt.stop();
  }

  // The server process, pinned to two cores, talking through two pipes.
  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) return 1;
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string d = dir.string();
    execlp("taskset", "taskset", "-c", "0,1", self.c_str(), "--server", d.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE* from = fdopen(from_child[0], "r");
  unsigned port = 0, permits = 0;
  if (!from || std::fscanf(from, "%u %u", &port, &permits) != 2) {
    fmt::print(stderr, "the server process did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::int64_t hwm_before = vm_hwm_kib(pid);

  std::vector<Outcome> outcomes(kSeats);
  Steady::time_point t0;
  {
    asio::io_context io;
    auto connected = std::make_shared<std::atomic<int>>(0);
    auto go = std::make_shared<std::atomic<bool>>(false);
    tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
    Devices devices;
    for (int i = 0; i < kSeats; ++i) {
      std::string body =
          nlohmann::json{{"username", fmt::format("learner{:03}", i)}, {"pin", pin_of(i)}}.dump();
      std::string raw = post_request(to.port(), "/api/sign-in", "", body);
      asio::co_spawn(io, one_sign_in(to, devices.next(), std::move(raw), connected, go, &outcomes[i]),
                     asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    while (*connected < kSeats) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    t0 = Steady::now();
    *go = true;
    for (auto& t : threads) t.join();
  }
  double total_s = std::chrono::duration<double>(Steady::now() - t0).count();
  std::int64_t hwm_after = vm_hwm_kib(pid);

  close(to_child[1]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  std::fclose(from);
  std::filesystem::remove_all(dir);

  int ok = 0;
  std::vector<double> ms;
  for (const Outcome& o : outcomes) {
    ok += o.status == 200;
    if (o.status) ms.push_back(o.ms);
  }
  double growth_mib = static_cast<double>(hwm_after - hwm_before) / 1024.0;
  const double kGrowthGoal = 2 * 20 + 50;
  fmt::print("server      pinned to 2 cores, {} hashing permits\n", permits);
  fmt::print("sign-ins    {} of {} answered 200\n", ok, kSeats);
  if (ok != kSeats) {
    std::map<unsigned, int> by_status;
    std::map<std::string, int> by_error;
    for (const Outcome& o : outcomes) o.status ? ++by_status[o.status] : ++by_error[o.error];
    for (auto [status, n] : by_status) fmt::print("            {} answered {}\n", n, status);
    for (const auto& [error, n] : by_error) fmt::print("            {} failed: {}\n", n, error);
  }
  fmt::print("total       {:7.2f} s   (goal: under 10 s)\n", total_s);
  fmt::print("one sign-in p50 {:.1f} ms   p99 {:.1f} ms\n", percentile(ms, 0.5), percentile(ms, 0.99));
  fmt::print(
      "server peak {:.1f} MiB before, {:.1f} MiB after: growth {:.1f} MiB   (goal: at most {:.0f} MiB)\n",
      static_cast<double>(hwm_before) / 1024.0, static_cast<double>(hwm_after) / 1024.0, growth_mib,
      kGrowthGoal);
  bool pass = ok == kSeats && total_s < 10 && growth_mib <= kGrowthGoal;
  fmt::print("{}\n", pass ? "goals met" : "GOALS MISSED");
  return pass ? 0 : 1;
}
