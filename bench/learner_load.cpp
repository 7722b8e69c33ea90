// Learner server under load: 64 keep-alive connections on 127.0.0.1 send
// requests back to back; each line gives requests per second and the 99th
// percentile of the time one request takes.
//
// First, in this process:
//   trivial   a bare Beast server of this benchmark's own answering "ok"
//             (what parsing and writing HTTP costs at all)
//   fallback  the learner server's learner application page (GET /exam/1)
//   health    the learner server's GET /api/health (two setting reads)
// The cases take turns in five short rounds, so that a passing load on the
// machine touches all of them alike; each line gives the median round.
//
// Then against a running core: vellixctl over a seeded centre (250 seats,
// each with a signed-in learner sitting an exam, 5,000 finished sessions, a
// sealed question pack), pinned to two cores (taskset -c 0,1) while this
// program's load runs on the other cores:
//   health, heartbeat, answer   64 connections as above, each connection a
//                               learner of its own
//   250 learners                each on its own connection: a heartbeat
//                               every 2 s, an answer and a question load
//                               every 4 s; per route the replies that were
//                               not 200 and the p99 (goals: none, and p99
//                               under 100 ms)
// The last two lines: the median of the rounds' ratios fallback / trivial
// (goal: at least 0.5), then heartbeat / health of the running core (goal:
// at least 0.3).
//
// The benchmark runs itself again inside `unshare --net --mount` (loopback
// only, tmpfs over /run, /run/dbus and /run/avahi-daemon), where the
// centre's LAN presence reaches nothing; where no namespace can be made,
// vellixctl runs with the offline network environment for tests instead,
// and a line says so.
//   bench_learner_load [seconds per case] [--learner-seconds S] [--ctl PATH]
//   (defaults: 3 s per case, 60 s of 250 learners, build/tools/vellixctl)

#include <SQLiteCpp/Transaction.h>
#include <argon2.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/process.hpp"
#include "crypto/keys.hpp"
#include "crypto/seal.hpp"
#include "db/seats.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "http_reply.hpp"
#include "records/json_form.hpp"
#include "records/pack.hpp"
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
    bench::ReplyRead reply = co_await bench::read_reply(socket, buf);
    if (reply.ec) {
      ++errors;
      break;
    }
    if (reply.status != 200) ++errors;
    mine.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  std::lock_guard g(shared->mu);
  shared->latencies_us.insert(shared->latencies_us.end(), mine.begin(), mine.end());
  shared->errors += errors;
}

// Connection i sends raws[i % raws.size()] over and over.
Result load(std::uint16_t port, const std::vector<std::string>& raws, double seconds) {
  asio::io_context io;
  auto shared = std::make_shared<Shared>();
  tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
  for (int i = 0; i < kConnections; ++i) {
    asio::co_spawn(asio::make_strand(io), client(to, raws[static_cast<std::size_t>(i) % raws.size()], shared),
                   asio::detached);
  }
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

std::string get_request(std::uint16_t port, std::string_view target, std::string_view token = {}) {
  std::string auth = token.empty() ? std::string() : fmt::format("Authorization: Bearer {}\r\n", token);
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: bench\r\nAccept: */*\r\n{}\r\n",
                     target, port, auth);
}

std::string post_request(std::uint16_t port, std::string_view target, std::string_view token,
                         std::string_view body) {
  std::string auth = token.empty() ? std::string() : fmt::format("Authorization: Bearer {}\r\n", token);
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: bench\r\n{}Content-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      target, port, auth, body.size(), body);
}

Result load(std::uint16_t port, std::string_view target, double seconds) {
  return load(port, std::vector<std::string>{get_request(port, target)}, seconds);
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

namespace {

// ---- the running core: a seeded centre ------------------------------------------

constexpr int kSeats = 250;
constexpr int kFinishedSessions = 5000;
constexpr int kPackQuestions = 400;
constexpr char kRoleFlag[] = "--inside-namespace";

// A PHC string of `pin` at the smallest Argon2id cost: the sign-ins are set-up
// here, not what is measured.
std::string cheap_pin_hash(const std::string& pin) {
  std::array<std::uint8_t, 16> salt{};
  salt[0] = 7;
  std::array<char, 128> encoded{};
  std::array<std::uint8_t, 32> hash{};
  if (argon2_hash(1, 8, 1, pin.data(), pin.size(), salt.data(), salt.size(), hash.data(), hash.size(),
                  encoded.data(), encoded.size(), Argon2_id, ARGON2_VERSION_13) != ARGON2_OK) {
    std::abort();
  }
  return encoded.data();
}

// A data directory as a centre leaves it: the keys file, a set-up centre,
// 250 seats (learner000 ... with PIN 1234), one downloaded jamb Physics pack
// and 5,000 finished learner sessions spread over the seats.
void seed_centre(const std::filesystem::path& data) {
  crypto::Key32 data_key = random_key();
  crypto::Key32 device_key = random_key();
  std::filesystem::create_directories(data);
  {
    std::ofstream keys(data / crypto::kKeysFileName);
    keys << R"({"device-key":")" << crypto::encode_key(device_key) << R"(","data-key":")"
         << crypto::encode_key(data_key) << R"("})";
  }
  std::filesystem::permissions(data / crypto::kKeysFileName,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  Runtime rt(1, 2);
  db::Db db = db::Db::open((data / "vellix.db").string(), rt.blocking_executor());
  rt.block_on(db::set_setting(db, "mode", "centre"));
  rt.block_on(db::set_setting(db, "setupDone", "1"));
  rt.block_on(db::set_setting(
      db, "centre",
      R"({"id":"c1","name":"Bench Centre","state":"Lagos","phone":"0800","ownerUsername":"owner"})"));

  std::vector<db::Seat> seats;
  for (int i = 0; i < kSeats; ++i) {
    db::Seat s;
    s.id = fmt::format("seat-{:03}", i);
    s.number = i + 1;
    s.studentId = fmt::format("st-{:03}", i);
    s.username = fmt::format("learner{:03}", i);
    s.fullName = fmt::format("Learner {}", i);
    s.assignedAt = "2026-01-05T08:00:00.000Z";
    s.assignedBy = "owner";
    seats.push_back(std::move(s));
  }
  rt.block_on(db::upsert_seats(db, seats));
  std::string hash = cheap_pin_hash("1234");

  rt.block_on(db.write([hash, data_key](SQLite::Database& c) {
    SQLite::Transaction tx(c);
    SQLite::Statement pin(c, "UPDATE Seat SET pinHash = ?1");
    pin.bind(1, hash);
    pin.exec();

    crypto::Key32 pack_key = random_key();
    std::vector<std::uint8_t> sealed_key = crypto::seal(data_key, std::span<const std::uint8_t>(pack_key));
    SQLite::Statement pack(c,
                           "INSERT INTO Pack (id, exam, subject, version, questionCount, years, sizeBytes, "
                           "keySealed, downloadedAt) VALUES ('jamb:Physics', 'jamb', 'Physics', '1', ?1, "
                           "'2015 to 2024', 1000, ?2, '2026-03-01T09:00:00.000Z')");
    pack.bind(1, kPackQuestions);
    pack.bind(2, sealed_key.data(), static_cast<int>(sealed_key.size()));
    pack.exec();
    SQLite::Statement question(
        c,
        "INSERT INTO Question (id, packId, subject, examType, examYear, kind, isAi, body) "
        "VALUES (?1, 'jamb:Physics', 'Physics', 'jamb', ?2, 'obj', 0, ?3)");
    for (int i = 0; i < kPackQuestions; ++i) {
      records::Body body{
          .question = fmt::format("Question {} of the bench pack, long enough to be a question?", i),
          .options = {"one", "two", "three", "four"},
          .answer = "B",
          .explanation = "Because.",
          .image_url = std::nullopt};
      std::vector<std::uint8_t> sealed = crypto::seal(pack_key, json_form::to_text(body));
      question.bind(1, fmt::format("p{:03}", i));
      question.bind(2, std::to_string(2015 + i % 10));
      question.bind(3, sealed.data(), static_cast<int>(sealed.size()));
      question.exec();
      question.reset();
    }

    SQLite::Statement session(
        c,
        "INSERT INTO Session (id, surface, seatId, username, displayName, configJson, questionIdsJson, "
        "answersJson, typedJson, current, startedAt, durationSec, timeUsedSec, status, submittedAt, "
        "resultJson) "
        "VALUES (?1, 'learn', ?2, ?3, ?4, ?5, ?6, '{}', '{}', 0, ?7, 1800, 1500.0, 'submitted', ?8, ?9)");
    const std::string config = R"({"surface":"learn","exam":"jamb","subjects":["Physics"],"year":null,)"
                               R"("withTheory":false})";
    const std::string result =
        R"({"bySubject":[{"name":"Physics","right":30,"total":40,"score":75}],"total":75,"outOf":100,)"
        R"("correct":30,"wrong":8,"unanswered":2,"theoryPending":0,"corrections":[]})";
    for (int i = 0; i < kFinishedSessions; ++i) {
      int seat = i % kSeats;
      std::string at = fmt::format("2026-02-{:02}T{:02}:{:02}:00.000Z", 1 + i / 1000, (i / 60) % 24, i % 60);
      session.bind(1, fmt::format("done-{:05}", i));
      session.bind(2, fmt::format("seat-{:03}", seat));
      session.bind(3, fmt::format("learner{:03}", seat));
      session.bind(4, fmt::format("Learner {}", seat));
      session.bind(5, config);
      session.bind(6, R"(["p001","p002"])");
      session.bind(7, at);
      session.bind(8, at);
      session.bind(9, result);
      session.exec();
      session.reset();
    }
    tx.commit();
    crypto::wipe(pack_key);
  }));
  db.shutdown();
}

// ---- a blocking client for the set-up requests ------------------------------------

struct Answer {
  unsigned status = 0;
  std::string body;
};

Answer blocking_exchange(std::uint16_t port, const std::string& raw) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) return {};
  asio::write(socket, asio::buffer(raw), ec);
  std::string buf;
  std::size_t head = asio::read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
  if (ec) return {};
  std::string_view h(buf.data(), head);
  std::size_t length = 0;
  if (auto at = h.find("Content-Length: "); at != std::string_view::npos)
    std::from_chars(h.data() + at + 16, h.data() + h.size(), length);
  Answer a;
  if (h.size() >= 12) std::from_chars(h.data() + 9, h.data() + 12, a.status);
  if (buf.size() < head + length)
    asio::read(socket, asio::dynamic_buffer(buf), asio::transfer_exactly(head + length - buf.size()), ec);
  a.body = buf.substr(head, length);
  return a;
}

// One signed-in learner with a running exam.
struct BenchLearner {
  std::string token;
  std::string session;
  std::vector<std::string> questions;
};

std::optional<BenchLearner> sign_in_and_start(std::uint16_t port, int i) {
  std::string body = nlohmann::json{{"username", fmt::format("learner{:03}", i)}, {"pin", "1234"}}.dump();
  Answer signed_in = blocking_exchange(port, post_request(port, "/api/sign-in", "", body));
  if (signed_in.status != 200) {
    if (i == 0) fmt::print(stderr, "sign-in: {} {}\n", signed_in.status, signed_in.body);
    return std::nullopt;
  }
  BenchLearner l;
  l.token = nlohmann::json::parse(signed_in.body)["token"];
  Answer started = blocking_exchange(
      port,
      post_request(port, "/api/sessions", l.token, R"({"exam":"jamb","subjects":["Physics"],"year":null})"));
  if (started.status != 200) {
    if (i == 0) fmt::print(stderr, "exam start: {} {}\n", started.status, started.body);
    return std::nullopt;
  }
  auto view = nlohmann::json::parse(started.body);
  l.session = view["id"];
  for (const auto& q : view["questions"]) l.questions.push_back(q["id"]);
  if (l.questions.empty()) return std::nullopt;
  return l;
}

std::string answer_body(const BenchLearner& l, std::size_t k) {
  return nlohmann::json{{"questionId", l.questions[k % l.questions.size()]},
                        {"option", static_cast<int>(k % 4)},
                        {"typed", nullptr},
                        {"current", static_cast<std::int64_t>(k % l.questions.size())}}
      .dump();
}

// ---- 250 simulated learners ---------------------------------------------------------

struct RouteStats {
  std::vector<double> ms;
  std::size_t non_200 = 0;
};

struct RoomShared {
  std::mutex mu;
  std::map<std::string, RouteStats> routes;
};

// Sends one request on `socket` (connecting again when it has gone) and
// reads its reply; gives the status, 0 when the exchange failed.
awaitable<unsigned> exchange_on(tcp::socket& socket, tcp::endpoint to, std::string& buf,
                                const std::string& raw) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!socket.is_open()) {
      auto [cec] = co_await socket.async_connect(to, kTuple);
      if (cec) {
        socket.close();
        co_return 0;
      }
      buf.clear();
    }
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(raw), kTuple);
    if (wec) {
      socket.close();
      continue;
    }
    bench::ReplyRead reply = co_await bench::read_reply(socket, buf);
    if (reply.ec) {
      // A kept-alive connection the server closed: connect again once.
      socket.close();
      continue;
    }
    co_return reply.status;
  }
  co_return 0;
}

awaitable<void> simulated_learner(tcp::endpoint to, std::uint16_t port, BenchLearner l, double beat_offset,
                                  double answer_offset, Steady::time_point end,
                                  std::shared_ptr<RoomShared> shared) {
  using Seconds = std::chrono::duration<double>;
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  std::string buf;
  const std::string beat = post_request(port, "/api/heartbeat", l.token, "");
  std::map<std::string, RouteStats> mine;
  auto start = Steady::now();
  auto next_beat = start + std::chrono::duration_cast<Steady::duration>(Seconds(beat_offset));
  auto next_answer = start + std::chrono::duration_cast<Steady::duration>(Seconds(answer_offset));
  std::size_t k = 0;
  for (;;) {
    auto due = std::min(next_beat, next_answer);
    if (due >= end) break;
    timer.expires_at(due);
    co_await timer.async_wait(kTuple);

    std::vector<std::pair<std::string, std::string>> sends;
    if (next_beat <= Steady::now()) {
      sends.emplace_back("heartbeat", beat);
      next_beat += std::chrono::seconds(2);
    }
    if (next_answer <= Steady::now()) {
      sends.emplace_back("answer", post_request(port, fmt::format("/api/sessions/{}/answer", l.session),
                                                l.token, answer_body(l, k)));
      sends.emplace_back("question", get_request(port,
                                                 fmt::format("/api/sessions/{}/q/{}", l.session,
                                                             l.questions[(k + 1) % l.questions.size()]),
                                                 l.token));
      ++k;
      next_answer += std::chrono::seconds(4);
    }
    for (const auto& [route, raw] : sends) {
      auto t0 = Steady::now();
      unsigned status = co_await exchange_on(socket, to, buf, raw);
      RouteStats& stats = mine[route];
      stats.ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
      if (status != 200) ++stats.non_200;
    }
  }
  std::lock_guard g(shared->mu);
  for (auto& [route, stats] : mine) {
    RouteStats& all = shared->routes[route];
    all.ms.insert(all.ms.end(), stats.ms.begin(), stats.ms.end());
    all.non_200 += stats.non_200;
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// ---- the driver process ---------------------------------------------------------

// vellixctl on the data directory under `taskset -c 0,1`, its standard input
// a pipe (the core runs while it is open), its standard error in a file.
struct Driver {
  pid_t pid = -1;
  int input = -1;
  std::filesystem::path log;

  bool start(const std::string& ctl, const std::filesystem::path& data, bool offline) {
    log = data.parent_path() / "vellixctl.log";
    int to_child[2];
    if (pipe(to_child) != 0) return false;
    pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      dup2(to_child[0], 0);
      close(to_child[1]);
      FILE* err = std::fopen(log.c_str(), "w");
      if (err) dup2(fileno(err), 2);
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1);
      setenv("VELLIX_FILE_KEYS", "1", 1);
      setenv("VELLIX_LOG", "warn,vellix_desktop_lib=info", 1);
      if (offline) setenv("VELLIX_TEST_OFFLINE_NETWORK", "1", 1);
      std::string d = data.string();
      execlp("taskset", "taskset", "-c", "0,1", ctl.c_str(), "--data-dir", d.c_str(), "--port", "0",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to_child[0]);
    input = to_child[1];
    return true;
  }

  std::string log_text() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The learner server's port from the ready line; 0 when it did not start.
  std::uint16_t wait_port() const {
    constexpr std::string_view kReady = "ready; local server 0.0.0.0:";
    for (int i = 0; i < 3000; ++i) {
      std::string text = log_text();
      if (auto at = text.find(kReady); at != std::string::npos)
        return static_cast<std::uint16_t>(std::atoi(text.c_str() + at + kReady.size()));
      if (waitpid(pid, nullptr, WNOHANG) == pid) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }

  void stop() {
    if (input >= 0) close(input);
    input = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// Runs this program's load on every core but the two of the core.
void pin_to_other_cores() {
  unsigned n = std::thread::hardware_concurrency();
  if (n <= 2) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (unsigned c = 2; c < n; ++c) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// Inside the namespace: /run of its own (with /run/dbus and
// /run/avahi-daemon) and the loopback interface up.
bool prepare_namespace() {
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
  for (const char* dir : {"/run/dbus", "/run/avahi-daemon"}) {
    if (::mkdir(dir, 0755) != 0 || ::mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return false;
  }
  return system_process_runner().run({"ip", "link", "set", "lo", "up"}).exit_code == 0;
}

struct Options {
  double seconds = 3.0;         // per case of the 64-connection runs
  double learner_seconds = 60;  // of the 250 simulated learners
  std::string ctl;              // vellixctl
  bool inside = false;          // already in the namespace of our own
};

// The in-process cases; gives the median ratio fallback / trivial.
double in_process_cases(const Options& o) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vellix-bench-learner-{}", getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  double ratio = 0;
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

    fmt::print("{} keep-alive connections, {:.1f} s per case in {} rounds\n", kConnections, o.seconds,
               kRounds);
    std::vector<Result> trivial, fallback, health;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      trivial.push_back(load(trivial_port, "/", o.seconds / kRounds));
      fallback.push_back(load(port, "/exam/1", o.seconds / kRounds));
      health.push_back(load(port, "/api/health", o.seconds / kRounds));
      ratios.push_back(fallback.back().per_second / trivial.back().per_second);
    }
    print("trivial", median(trivial));
    print("fallback", median(fallback));
    print("health", median(health));
    std::sort(ratios.begin(), ratios.end());
    ratio = ratios[ratios.size() / 2];

    learner.stop();
    rt.block_on(learner.wait());
  }
  std::filesystem::remove_all(dir);
  return ratio;
}

// The running core; gives heartbeat / health, or none when it could not run.
std::optional<double> running_core_cases(const Options& o) {
  char tmpl[] = "/tmp/vellix-bench-core-XXXXXX";
  if (!mkdtemp(tmpl)) return std::nullopt;
  const std::filesystem::path dir = tmpl;
  seed_centre(dir / "data");

  Driver driver;
  if (!driver.start(o.ctl, dir / "data", !o.inside)) return std::nullopt;
  std::uint16_t port = driver.wait_port();
  std::optional<double> ratio;
  if (port == 0) {
    fmt::print(stderr, "vellixctl did not start:\n{}\n", driver.log_text());
  } else {
    pin_to_other_cores();
    std::vector<BenchLearner> learners;
    for (int i = 0; i < kSeats; ++i) {
      if (auto l = sign_in_and_start(port, i)) learners.push_back(std::move(*l));
    }
    fmt::print("vellixctl on cores 0,1: {} seats, {} finished sessions, {} learners signed in with an exam\n",
               kSeats, kFinishedSessions, learners.size());
    if (learners.size() == kSeats) {
      std::vector<std::string> beats, answers;
      for (std::size_t i = 0; i < kConnections; ++i) {
        beats.push_back(post_request(port, "/api/heartbeat", learners[i].token, ""));
        answers.push_back(post_request(port, fmt::format("/api/sessions/{}/answer", learners[i].session),
                                       learners[i].token, answer_body(learners[i], i)));
      }
      std::vector<Result> health, heartbeat, answer;
      std::vector<double> ratios;
      for (int round = 0; round < kRounds; ++round) {
        health.push_back(load(port, "/api/health", o.seconds / kRounds));
        heartbeat.push_back(load(port, beats, o.seconds / kRounds));
        answer.push_back(load(port, answers, o.seconds / kRounds));
        ratios.push_back(heartbeat.back().per_second / health.back().per_second);
      }
      print("health", median(health));
      print("heartbeat", median(heartbeat));
      print("answer", median(answer));
      std::sort(ratios.begin(), ratios.end());
      ratio = ratios[ratios.size() / 2];

      // 250 learners sitting their exams.
      asio::io_context io;
      auto shared = std::make_shared<RoomShared>();
      tcp::endpoint to(asio::ip::make_address_v4("127.0.0.1"), port);
      std::mt19937 rng(42);
      std::uniform_real_distribution<double> beat_at(0, 2), answer_at(0, 4);
      auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                     std::chrono::duration<double>(o.learner_seconds));
      for (const BenchLearner& l : learners) {
        asio::co_spawn(asio::make_strand(io),
                       simulated_learner(to, port, l, beat_at(rng), answer_at(rng), end, shared),
                       asio::detached);
      }
      std::vector<std::thread> threads;
      for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
      for (auto& t : threads) t.join();
      fmt::print("{} learners for {:.0f} s (heartbeat every 2 s, answer and question every 4 s):\n",
                 learners.size(), o.learner_seconds);
      for (const auto& [route, stats] : shared->routes) {
        fmt::print("  {:<10} {:>7} requests   {} not 200   p99 {:>7.3f} ms\n", route, stats.ms.size(),
                   stats.non_200, percentile(stats.ms, 0.99));
      }
    } else {
      fmt::print(stderr, "not every learner could sign in and start:\n{}\n", driver.log_text());
    }
  }
  driver.stop();
  std::filesystem::remove_all(dir);
  return ratio;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.ctl =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "vellixctl")
          .string();
  std::vector<std::string> passed;  // for the run in the namespace
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == kRoleFlag) {
      o.inside = true;
      continue;
    }
    passed.emplace_back(a);
    if (a == "--learner-seconds" && i + 1 < argc) {
      o.learner_seconds = std::atof(argv[++i]);
      passed.emplace_back(argv[i]);
    } else if (a == "--ctl" && i + 1 < argc) {
      o.ctl = argv[++i];
      passed.emplace_back(argv[i]);
    } else {
      o.seconds = std::atof(argv[i]);
    }
  }
  if (o.seconds <= 0) o.seconds = 3.0;
  if (o.learner_seconds <= 0) o.learner_seconds = 60;
  log::init("warn");

  if (!o.inside) {
    // Again, in a network and mount namespace of our own when one can be made.
    auto probe = system_process_runner().run({"unshare", "--net", "--mount", "--", "true"});
    if (probe.exit_code == 0) {
      std::vector<std::string> argv2 = {
          "unshare", "--net", "--mount", "--", std::filesystem::read_symlink("/proc/self/exe").string(),
          kRoleFlag};
      argv2.insert(argv2.end(), passed.begin(), passed.end());
      std::vector<char*> raw;
      for (auto& s : argv2) raw.push_back(s.data());
      raw.push_back(nullptr);
      std::fflush(stdout);
      execvp("unshare", raw.data());
      fmt::print(stderr, "unshare: {}\n", std::strerror(errno));
      return 1;
    }
    fmt::print(
        "no network namespace can be made here: vellixctl runs with the offline network environment\n");
  } else if (!prepare_namespace()) {
    fmt::print(stderr, "could not prepare the network namespace\n");
    return 1;
  }

  double fallback_ratio = in_process_cases(o);
  std::optional<double> heartbeat_ratio = running_core_cases(o);
  fmt::print("ratio fallback/trivial: {:.2f}\n", fallback_ratio);
  if (!heartbeat_ratio) {
    fmt::print("ratio heartbeat/health: not measured\n");
    return 1;
  }
  fmt::print("ratio heartbeat/health: {:.2f}\n", *heartbeat_ratio);
  return 0;
}
