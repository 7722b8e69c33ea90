// The learner server under load: a room of learners, a browser's six
// connections each, a hostile device, and slow readers of a large picture.
// Every client socket is bound to a loopback address of its own device
// (127.1.0.1, 127.1.0.2, ...) before it connects, as the phones of a room
// would be; a device has at most 16 connections unless a phase says more.
//
// cases (first, in this process): 64 keep-alive connections (16 per
// device) send requests back to back; each line gives requests per second
// and the 99th percentile of the time one request takes:
//   trivial   a bare Beast server of this benchmark's own answering "ok"
//             (what parsing and writing HTTP costs at all)
//   fallback  the learner server's learner application page (GET /exam/1)
//   health    the learner server's GET /api/health (two setting reads)
// The cases take turns in five short rounds, so that a passing load on the
// machine touches all of them alike; each line gives the median round.
//
// Then against a running core: vellixctl over a seeded centre (as many
// seats as the learners need, at least 250, each with a signed-in learner
// sitting an exam; 5,000 finished sessions; a sealed question pack; a
// 30 MiB picture), pinned to two cores (taskset -c 0,1) while this
// program's load runs on the other cores. vellixctl starts with the soft
// open-file limit this program was given; this program raises its own (to
// the hard limit, at most 65,536) and prints both.
//   cases     health, heartbeat, answer: 64 connections as above, the
//             heartbeat and answer ones each a learner's own device
//   learners  N learners (--learners, default 250), each on its own device
//             with K kept-alive connections (--connections-per-learner,
//             default 1) that its requests take in turn: a heartbeat every
//             2 s, an answer and a question load every 4 s, for S seconds
//             (--learner-seconds, default 60). A learner that falls behind
//             skips the sends it missed. A connection the server closed is
//             opened again as a browser does (a request that fails on a
//             reused connection before any byte of its reply is sent once
//             more on a new one); a request without a reply counts as not
//             200. Per route: requests, not 200, skipped sends, p50, p99
//             and the slowest reply; then the learners whose first reply
//             took over 1 s and the reconnects.
//             Goal (a), for 1,000 learners: every reply 200, no first reply
//             over 1 s, the slowest under 1 s, p99 under 100 ms per route.
//   hostile   one other device opens 2,000 connections, opens a closed one
//             again at most once a second (for the whole device) and sends
//             GET /api/health on each when it opens and every 50 s after;
//             two more devices hold 32 connections each that send the head
//             of POST /api/sign-in with Content-Length: 1048576 and none of
//             the body (one the server closes is opened again at once);
//             3 s later 250 learners with 6 connections each run as above.
//             Goal (b): the same as (a).
//   pictures  200 devices read GET /assets/ of the 30 MiB picture at
//             64 KiB/s each for 20 s. Printed: the vellixctl process's peak
//             memory (VmHWM, reset just before) before and after. Goal (c):
//             growth under 64 MiB.
// The last two lines (with cases): the median of the rounds' ratios
// fallback / trivial (goal: at least 0.5), then heartbeat / health of the
// running core (goal: at least 0.3). The exit status is 1 when a goal is
// missed.
//
// The benchmark runs itself again inside `unshare --net --mount` (loopback
// only, tmpfs over /run, /run/dbus and /run/avahi-daemon), where the
// centre's LAN presence reaches nothing; where no namespace can be made,
// vellixctl runs with the offline network environment for tests instead,
// and a line says so.
//   bench_learner_load [seconds per case] [--phase P[,P...]] [--learners N]
//                      [--connections-per-learner K] [--learner-seconds S]
//                      [--ctl PATH]
//   P: cases, learners, hostile, pictures or all (the default: all four in
//   that order). Defaults: 3 s per case, 250 learners, 1 connection each,
//   60 s, build/tools/vellixctl beside this program's folder.

#include <SQLiteCpp/Transaction.h>
#include <argon2.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "base/process.hpp"
#include "bench_app.hpp"
#include "crypto/keys.hpp"
#include "crypto/seal.hpp"
#include "db/seats.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "http_reply.hpp"
#include "load_client.hpp"
#include "load_stats.hpp"
#include "records/json_form.hpp"
#include "records/pack.hpp"
#include "server/local_server.hpp"
#include "state/app.hpp"

using namespace vellix;
using namespace vellix::bench;
namespace beast = boost::beast;
namespace http = beast::http;
using address_v4 = asio::ip::address_v4;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

constexpr int kConnections = 64;
constexpr int kRounds = 5;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  double seconds = 3.0;         // per case of the 64-connection runs
  double learner_seconds = 60;  // of the learners and hostile phases
  std::size_t learners = 250;   // of the learners phase
  std::size_t connections_per_learner = 1;
  std::set<std::string, std::less<>> phases;  // cases, learners, hostile, pictures
  std::string ctl;                            // vellixctl
  bool inside = false;                        // already in the namespace of our own
  bool has(std::string_view phase) const { return phases.contains(phase); }
};

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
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

// ---- requests back to back --------------------------------------------------------

struct Result {
  double per_second = 0;
  double p99_ms = 0;
  std::size_t errors = 0;
};

struct BackToBack {
  std::atomic<bool> stop{false};
  std::atomic<int> ended{0};
  std::mutex mu;
  std::vector<double> latencies_ms;
  std::size_t errors = 0;
};

awaitable<void> back_to_back(tcp::endpoint to, address_v4 source, std::string raw,
                             std::shared_ptr<BackToBack> shared) {
  KeptAlive conn(co_await asio::this_coro::executor, source, to);
  std::vector<double> mine;
  mine.reserve(1 << 16);
  std::size_t errors = 0;
  while (!shared->stop) {
    auto t0 = Steady::now();
    KeptAlive::Outcome o = co_await conn.exchange(raw);
    if (o.status != 200) ++errors;
    if (o.status == 0) break;
    mine.push_back(Ms(Steady::now() - t0).count());
  }
  std::lock_guard g(shared->mu);
  shared->latencies_ms.insert(shared->latencies_ms.end(), mine.begin(), mine.end());
  shared->errors += errors;
  ++shared->ended;
}

// Connection i sends raws[i % raws.size()] over and over from sources[i].
Result load(std::uint16_t port, const std::vector<std::string>& raws, const std::vector<address_v4>& sources,
            double seconds) {
  auto shared = std::make_shared<BackToBack>();
  asio::io_context io;
  auto t0 = Steady::now();
  LoadThreads threads(io, 3);
  for (int i = 0; i < kConnections; ++i) {
    const auto k = static_cast<std::size_t>(i);
    asio::co_spawn(asio::make_strand(io),
                   back_to_back(loopback(port), sources[k], raws[k % raws.size()], shared), asio::detached);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  shared->stop = true;
  threads.finish([&] { return shared->ended == kConnections; }, Steady::now() + std::chrono::seconds(5));
  double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();

  Result r;
  r.per_second = static_cast<double>(shared->latencies_ms.size()) / elapsed;
  r.p99_ms = percentile(shared->latencies_ms, 0.99);
  r.errors = shared->errors + static_cast<std::size_t>(kConnections - shared->ended);
  return r;
}

Result load(std::uint16_t port, std::string_view target, const std::vector<address_v4>& sources,
            double seconds) {
  return load(port, std::vector<std::string>{get_request(port, target)}, sources, seconds);
}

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

// ---- the running core: a seeded centre ------------------------------------------

constexpr std::size_t kMinSeats = 250;
constexpr int kFinishedSessions = 5000;
constexpr int kPackQuestions = 400;
constexpr char kPictureName[] = "bench-picture.png";
constexpr std::size_t kPictureBytes = 30u << 20;
constexpr char kRoleFlag[] = "--inside-namespace";

std::string username(std::size_t i) { return fmt::format("learner{:03}", i); }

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

// A picture of kPictureBytes (not a real image: the server sends it as it is).
void write_picture(const std::filesystem::path& file) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> block(1 << 13);
  for (std::size_t written = 0; written < kPictureBytes; written += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// A data directory as a centre leaves it: the keys file, a set-up centre,
// `seat_count` seats (learner000 ... with PIN 1234), one downloaded jamb
// Physics pack, 5,000 finished learner sessions spread over the seats and
// the picture.
void seed_centre(const std::filesystem::path& data, std::size_t seat_count) {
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
  write_picture(data / "pictures" / kPictureName);

  Runtime rt(1, 2);
  db::Db db = db::Db::open((data / "vellix.db").string(), rt.blocking_executor());
  rt.block_on(db::set_setting(db, "mode", "centre"));
  rt.block_on(db::set_setting(db, "setupDone", "1"));
  rt.block_on(db::set_setting(
      db, "centre",
      R"({"id":"c1","name":"Bench Centre","state":"Lagos","phone":"0800","ownerUsername":"owner"})"));

  std::vector<db::Seat> seats;
  for (std::size_t i = 0; i < seat_count; ++i) {
    db::Seat s;
    s.id = fmt::format("seat-{:03}", i);
    s.number = static_cast<std::int64_t>(i + 1);
    s.studentId = fmt::format("st-{:03}", i);
    s.username = username(i);
    s.fullName = fmt::format("Learner {}", i);
    s.assignedAt = "2026-01-05T08:00:00.000Z";
    s.assignedBy = "owner";
    seats.push_back(std::move(s));
  }
  rt.block_on(db::upsert_seats(db, seats));
  std::string hash = cheap_pin_hash("1234");

  rt.block_on(db.write([hash, data_key, seat_count](SQLite::Database& c) {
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
      std::size_t seat = static_cast<std::size_t>(i) % seat_count;
      std::string at = fmt::format("2026-02-{:02}T{:02}:{:02}:00.000Z", 1 + i / 1000, (i / 60) % 24, i % 60);
      session.bind(1, fmt::format("done-{:05}", i));
      session.bind(2, fmt::format("seat-{:03}", seat));
      session.bind(3, username(seat));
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

// ---- signed-in learners ------------------------------------------------------------

// One signed-in learner with a running exam, on a device of its own.
struct BenchLearner {
  address_v4 device;
  std::string token;
  std::string session;
  std::vector<std::string> questions;
};

// Signs learner `i` in from its device and starts an exam; none when either
// failed (said on standard error for the first learner).
awaitable<std::optional<BenchLearner>> sign_in_and_start(tcp::endpoint to, std::size_t i, address_v4 device) {
  KeptAlive conn(co_await asio::this_coro::executor, device, to);
  std::string body;
  const std::string sign_in = post_request(to.port(), "/api/sign-in", "",
                                           nlohmann::json{{"username", username(i)}, {"pin", "1234"}}.dump());
  KeptAlive::Outcome signed_in = co_await conn.exchange(sign_in, &body);
  if (signed_in.status != 200) {
    if (i == 0) fmt::print(stderr, "sign-in: {} {}\n", signed_in.status, body);
    co_return std::nullopt;
  }
  BenchLearner l{.device = device};
  l.token = nlohmann::json::parse(body)["token"];
  const std::string start = post_request(to.port(), "/api/sessions", l.token,
                                         R"({"exam":"jamb","subjects":["Physics"],"year":null})");
  KeptAlive::Outcome started = co_await conn.exchange(start, &body);
  if (started.status != 200) {
    if (i == 0) fmt::print(stderr, "exam start: {} {}\n", started.status, body);
    co_return std::nullopt;
  }
  auto view = nlohmann::json::parse(body);
  l.session = view["id"];
  for (const auto& q : view["questions"]) l.questions.push_back(q["id"]);
  if (l.questions.empty()) co_return std::nullopt;
  co_return l;
}

// Learners 0 .. count-1, each on the next device, 16 signing in at a time;
// only those that signed in and started an exam.
std::vector<BenchLearner> sign_in_learners(std::uint16_t port, std::size_t count, Devices& devices) {
  constexpr int kAtOnce = 16;
  std::vector<address_v4> device(count);
  for (auto& d : device) d = devices.next();
  std::vector<std::optional<BenchLearner>> signed_in(count);
  std::atomic<std::size_t> next{0};
  std::atomic<int> done{0};
  {
    asio::io_context io;
    LoadThreads threads(io, 2);
    auto worker = [&]() -> awaitable<void> {
      for (std::size_t i; (i = next++) < count;)
        signed_in[i] = co_await sign_in_and_start(loopback(port), i, device[i]);
      ++done;
    };
    for (int w = 0; w < kAtOnce; ++w) asio::co_spawn(asio::make_strand(io), worker, asio::detached);
    threads.finish([&] { return done == kAtOnce; }, Steady::now() + std::chrono::minutes(5));
  }
  std::vector<BenchLearner> out;
  for (auto& l : signed_in) {
    if (l) out.push_back(std::move(*l));
  }
  return out;
}

std::string answer_body(const BenchLearner& l, std::size_t k) {
  return nlohmann::json{{"questionId", l.questions[k % l.questions.size()]},
                        {"option", static_cast<int>(k % 4)},
                        {"typed", nullptr},
                        {"current", static_cast<std::int64_t>(k % l.questions.size())}}
      .dump();
}

// ---- a room of simulated learners ------------------------------------------------

// A send due every `period`. One that falls behind sends once and skips
// the sends it missed instead of catching up in a burst.
struct Every {
  Steady::time_point next;
  Steady::duration period;
  std::size_t skipped = 0;

  // Whether a send is due at `now`; it is then taken.
  bool take(Steady::time_point now) {
    if (next > now) return false;
    for (next += period; next <= now; next += period) ++skipped;
    return true;
  }
};

// What one simulated learner saw. It outlives the learner's task, which may
// be abandoned with a request in flight when the room stops.
struct LearnerTally {
  RouteTable routes;
  std::optional<Steady::time_point> first_sent;
  std::optional<double> first_reply_ms;  // from the first send to the first reply
  struct InFlight {
    std::string_view route;
    Steady::time_point since;
  };
  std::optional<InFlight> in_flight;
  std::size_t reconnects = 0;
};

awaitable<void> simulated_learner(tcp::endpoint to, const BenchLearner& l, std::size_t connections,
                                  Steady::duration beat_offset, Steady::duration answer_offset,
                                  Steady::time_point end, LearnerTally* t,
                                  std::atomic<std::size_t>* finished) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<KeptAlive> conns;
  conns.reserve(connections);
  for (std::size_t c = 0; c < connections; ++c) conns.emplace_back(ex, l.device, to);
  asio::steady_timer timer(ex);
  const std::string beat = post_request(to.port(), "/api/heartbeat", l.token, "");
  const auto start = Steady::now();
  Every beats{start + beat_offset, std::chrono::seconds(2)};
  Every answers{start + answer_offset, std::chrono::seconds(4)};
  std::size_t k = 0;
  std::size_t turn = 0;
  for (;;) {
    auto due = std::min(beats.next, answers.next);
    if (due >= end) break;
    timer.expires_at(due);
    co_await timer.async_wait(kTuple);

    std::vector<std::pair<std::string_view, std::string>> sends;
    if (beats.take(Steady::now())) sends.emplace_back("heartbeat", beat);
    if (answers.take(Steady::now())) {
      sends.emplace_back("answer", post_request(to.port(), fmt::format("/api/sessions/{}/answer", l.session),
                                                l.token, answer_body(l, k)));
      sends.emplace_back("question", get_request(to.port(),
                                                 fmt::format("/api/sessions/{}/q/{}", l.session,
                                                             l.questions[(k + 1) % l.questions.size()]),
                                                 l.token));
      ++k;
    }
    for (const auto& [route, raw] : sends) {
      KeptAlive& conn = conns[turn++ % conns.size()];
      const auto t0 = Steady::now();
      if (!t->first_sent) t->first_sent = t0;
      t->in_flight = LearnerTally::InFlight{route, t0};
      KeptAlive::Outcome o = co_await conn.exchange(raw);
      t->in_flight.reset();
      const auto t1 = Steady::now();
      if (o.status && !t->first_reply_ms) t->first_reply_ms = Ms(t1 - *t->first_sent).count();
      t->reconnects += o.reconnects;
      t->routes[std::string(route)].add(Ms(t1 - t0).count(), o.status);
    }
    t->routes["heartbeat"].skipped = beats.skipped;
    t->routes["answer"].skipped = answers.skipped;
    t->routes["question"].skipped = answers.skipped;
  }
  ++*finished;
}

struct RoomFigures {
  RouteTable routes;
  std::size_t learners = 0;
  std::size_t slow_first = 0;  // learners whose first reply took over 1 s, or never came
  std::size_t reconnects = 0;
};

// Learners sitting their exams; their tasks run on the io_context they are
// spawned on, a strand each.
class Room {
 public:
  Room(const std::vector<BenchLearner>& learners, std::size_t connections, double seconds)
      : learners_(learners), connections_(connections), seconds_(seconds), tallies_(learners.size()) {}

  void spawn(asio::io_context& io, std::uint16_t port) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> beat_at(0, 2), answer_at(0, 4);
    auto in = [](double s) {
      return std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(s));
    };
    end_ = Steady::now() + in(seconds_);
    for (std::size_t i = 0; i < learners_.size(); ++i) {
      asio::co_spawn(asio::make_strand(io),
                     simulated_learner(loopback(port), learners_[i], connections_, in(beat_at(rng)),
                                       in(answer_at(rng)), end_, &tallies_[i], &finished_),
                     asio::detached);
    }
  }

  // Runs until every learner has finished or a grace after the end has passed.
  void finish(LoadThreads& threads) {
    threads.finish([this] { return finished_ == learners_.size(); }, end_ + std::chrono::seconds(10));
  }

  // After finish(): a request still in flight counts as not 200, its time
  // running until now.
  RoomFigures figures() const {
    const auto now = Steady::now();
    RoomFigures f;
    f.learners = learners_.size();
    for (const LearnerTally& t : tallies_) {
      merge_into(f.routes, t.routes);
      if (t.in_flight) f.routes[std::string(t.in_flight->route)].add(Ms(now - t.in_flight->since).count(), 0);
      if (!t.first_reply_ms || *t.first_reply_ms > 1000) ++f.slow_first;
      f.reconnects += t.reconnects;
    }
    return f;
  }

  std::string what() const {
    return fmt::format("{} learners x {} connection{} for {:.0f} s", learners_.size(), connections_,
                       connections_ == 1 ? "" : "s", seconds_);
  }

 private:
  const std::vector<BenchLearner>& learners_;
  std::size_t connections_;
  double seconds_;
  std::vector<LearnerTally> tallies_;
  std::atomic<std::size_t> finished_{0};
  Steady::time_point end_;
};

constexpr char kRoomGoal[] =
    "every reply 200, no first reply over 1 s, slowest under 1 s, p99 under 100 ms per route";

// Prints the room's figures and its goal; whether the goal is met.
bool print_room(const RoomFigures& f, std::string_view goal) {
  print_routes(f.routes);
  fmt::print("  learners whose first reply took over 1 s (or never came): {} of {}   reconnects: {}\n",
             f.slow_first, f.learners, f.reconnects);
  bool met = f.slow_first == 0 && routes_meet(f.routes, 100, 1000);
  print_goal(goal, kRoomGoal, met);
  return met;
}

// ---- the hostile device -------------------------------------------------------------

constexpr int kHostileConnections = 2000;
constexpr auto kHostileEvery = std::chrono::seconds(50);
constexpr auto kReopenEvery = std::chrono::seconds(1);

// One device holding as many connections as it can. Its tasks share one
// strand, which guards the counts.
struct HostileDevice {
  HostileDevice(address_v4 device, std::uint16_t port)
      : device(device), to(loopback(port)), raw(get_request(port, "/api/health")) {}
  const address_v4 device;
  const tcp::endpoint to;
  const std::string raw;
  Steady::time_point next_reopen{};
  std::size_t open = 0;
  std::size_t most_open = 0;
  std::size_t replies = 0;
  std::size_t reopened = 0;
};

// Waits up to `d` for the server to close the idle `socket` (or to send
// anything unasked); true when it did.
awaitable<bool> closed_within(std::shared_ptr<tcp::socket> socket, Steady::duration d) {
  asio::steady_timer timer(socket->get_executor(), d);
  timer.async_wait([socket](boost::system::error_code ec) {
    if (!ec) socket->cancel(ec);
  });
  auto [ec] = co_await socket->async_wait(tcp::socket::wait_read, kTuple);
  timer.cancel();
  co_return !ec;
}

// One of the device's connections: opened, asked on every kHostileEvery,
// opened again when the server closes it.
awaitable<void> hostile_connection(std::shared_ptr<HostileDevice> d) {
  auto strand = co_await asio::this_coro::executor;
  for (bool first = true;; first = false) {
    if (!first) {
      const auto at = std::max(Steady::now(), d->next_reopen);
      d->next_reopen = at + kReopenEvery;
      asio::steady_timer wait(strand, at);
      co_await wait.async_wait(kTuple);
      ++d->reopened;
    }
    auto socket = std::make_shared<tcp::socket>(strand);
    boost::system::error_code cec = co_await connect_from(*socket, d->device, d->to);
    if (cec) continue;
    d->most_open = std::max(d->most_open, ++d->open);
    std::string buf;
    for (;;) {
      auto [wec, wn] = co_await asio::async_write(*socket, asio::buffer(d->raw), kTuple);
      if (wec) break;
      ReplyRead reply = co_await read_reply(*socket, buf);
      if (reply.ec) break;
      ++d->replies;
      bool closed = co_await closed_within(socket, kHostileEvery);
      if (closed) break;
    }
    --d->open;
  }
}

// ---- devices holding declared bodies ------------------------------------------------

constexpr int kDeclaringDevices = 2;
constexpr int kDeclaredPerDevice = 32;

// A device whose connections each declare a megabyte body and send none of
// it. Its tasks share one strand, which guards the counts.
struct DeclaringDevice {
  DeclaringDevice(address_v4 device, std::uint16_t port)
      : device(device),
        to(loopback(port)),
        head(fmt::format("POST /api/sign-in HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                         "Content-Length: 1048576\r\n\r\n",
                         port)) {}
  const address_v4 device;
  const tcp::endpoint to;
  const std::string head;
  std::size_t open = 0;
  std::size_t most_open = 0;
  std::size_t answered = 0;  // the server answered (refused) a head
  std::size_t reopened = 0;
};

// One of its connections: sends the head, waits until the server answers or
// closes it, then opens it again (after 100 ms when connecting failed).
awaitable<void> declared_body_connection(std::shared_ptr<DeclaringDevice> d) {
  auto strand = co_await asio::this_coro::executor;
  for (bool first = true;; first = false) {
    if (!first) ++d->reopened;
    tcp::socket socket(strand);
    boost::system::error_code cec = co_await connect_from(socket, d->device, d->to);
    if (cec) {
      asio::steady_timer pause(strand, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    d->most_open = std::max(d->most_open, ++d->open);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(d->head), kTuple);
    if (!wec) {
      std::array<char, 512> scratch;
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(scratch), kTuple);
      if (!rec && n > 0) ++d->answered;
    }
    --d->open;
  }
}

// ---- slow readers of a large picture ---------------------------------------------------

constexpr int kPictureReaders = 200;
constexpr double kReadBytesPerSecond = 64 << 10;
constexpr auto kPictureSeconds = std::chrono::seconds(20);

struct PictureTally {
  unsigned status = 0;
  std::size_t bytes = 0;  // of the body
};

// Asks for the picture and reads its body at kReadBytesPerSecond until `end`.
awaitable<void> slow_picture_reader(tcp::endpoint to, address_v4 device, Steady::time_point end,
                                    PictureTally* t, std::atomic<int>* finished) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  const std::string raw = get_request(to.port(), fmt::format("/assets/{}", kPictureName));
  std::string buf;
  boost::system::error_code cec = co_await connect_from(socket, device, to);
  if (!cec) {
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(raw), kTuple);
    if (!wec) {
      auto [rec, head] =
          co_await asio::async_read_until(socket, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
      if (!rec) {
        ReplyHead h = parse_reply_head(std::string_view(buf.data(), head));
        t->status = h.status;
        t->bytes = buf.size() - head;
        const auto start = Steady::now();
        asio::steady_timer timer(ex);
        std::vector<char> chunk;
        while (Steady::now() < end && t->bytes < h.content_length) {
          timer.expires_after(std::chrono::milliseconds(100));
          co_await timer.async_wait(kTuple);
          const double allowed =
              std::chrono::duration<double>(Steady::now() - start).count() * kReadBytesPerSecond;
          if (allowed <= static_cast<double>(t->bytes)) continue;
          chunk.resize(std::min(static_cast<std::size_t>(allowed) - t->bytes, h.content_length - t->bytes));
          auto [bec, n] = co_await asio::async_read(socket, asio::buffer(chunk), kTuple);
          t->bytes += n;
          if (bec) break;
        }
      }
    }
  }
  ++*finished;
}

// ---- the driver process ---------------------------------------------------------

// vellixctl on the data directory under `taskset -c 0,1`, its standard input
// a pipe (the core runs while it is open), its standard error in a file,
// its soft open-file limit `open_files`.
struct Driver {
  pid_t pid = -1;
  int input = -1;
  std::filesystem::path log;

  bool start(const std::string& ctl, const std::filesystem::path& data, bool offline, rlim_t open_files) {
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
      rlimit files{};
      if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = open_files;
        setrlimit(RLIMIT_NOFILE, &files);
      }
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

// ---- the phases ---------------------------------------------------------------------

// The in-process cases; gives the median ratio fallback / trivial.
double in_process_cases(const Options& o) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("vellix-bench-learner-{}", getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  double ratio = 0;
  {
    Runtime rt(4, 4);
    auto app = open_app(dir, rt, 0, crypto::Key32{}, crypto::Key32{});

    tcp::acceptor trivial_acc = loopback_listener(rt);
    std::uint16_t trivial_port = trivial_acc.local_endpoint().port();
    asio::co_spawn(rt.executor(), trivial_server(std::move(trivial_acc)), asio::detached);

    server::LocalServer learner = server::start_local_server(rt, app, loopback_listener(rt));
    std::uint16_t port = learner.local_endpoint()->port();

    Devices devices;
    const std::vector<address_v4> sources = devices.spread(kConnections);
    fmt::print("{} keep-alive connections from {} devices, {:.1f} s per case in {} rounds\n", kConnections,
               kConnections / 16, o.seconds, kRounds);
    std::vector<Result> trivial, fallback, health;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      trivial.push_back(load(trivial_port, "/", sources, o.seconds / kRounds));
      fallback.push_back(load(port, "/exam/1", sources, o.seconds / kRounds));
      health.push_back(load(port, "/api/health", sources, o.seconds / kRounds));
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

// The 64-connection cases of the running core; gives heartbeat / health.
double core_cases(const Options& o, std::uint16_t port, const std::vector<BenchLearner>& learners,
                  Devices& devices) {
  const std::vector<address_v4> health_sources = devices.spread(kConnections);
  std::vector<address_v4> learner_sources;
  std::vector<std::string> beats, answers;
  for (std::size_t i = 0; i < kConnections; ++i) {
    learner_sources.push_back(learners[i].device);
    beats.push_back(post_request(port, "/api/heartbeat", learners[i].token, ""));
    answers.push_back(post_request(port, fmt::format("/api/sessions/{}/answer", learners[i].session),
                                   learners[i].token, answer_body(learners[i], i)));
  }
  std::vector<Result> health, heartbeat, answer;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    health.push_back(load(port, "/api/health", health_sources, o.seconds / kRounds));
    heartbeat.push_back(load(port, beats, learner_sources, o.seconds / kRounds));
    answer.push_back(load(port, answers, learner_sources, o.seconds / kRounds));
    ratios.push_back(heartbeat.back().per_second / health.back().per_second);
  }
  print("health", median(health));
  print("heartbeat", median(heartbeat));
  print("answer", median(answer));
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

// Goal (a); whether it is met (judged at the learners run, 1,000 or not).
bool learners_phase(const Options& o, std::uint16_t port, const std::vector<BenchLearner>& learners) {
  const std::vector<BenchLearner> room_learners(learners.begin(),
                                                learners.begin() + static_cast<std::ptrdiff_t>(o.learners));
  Room room(room_learners, o.connections_per_learner, o.learner_seconds);
  {
    asio::io_context io;
    LoadThreads threads(io, 4);
    room.spawn(io, port);
    room.finish(threads);
  }
  fmt::print("{} (heartbeat every 2 s, answer and question every 4 s):\n", room.what());
  std::string goal = o.learners == 1000 ? std::string("(a)")
                                        : fmt::format("(a) [set for 1,000 learners; here {}]", o.learners);
  return print_room(room.figures(), goal);
}

// Goal (b); whether it is met.
bool hostile_phase(const Options& o, std::uint16_t port, const std::vector<BenchLearner>& learners,
                   Devices& devices) {
  constexpr std::size_t kRoomLearners = 250, kRoomConnections = 6;
  const std::vector<BenchLearner> room_learners(
      learners.begin(), learners.begin() + static_cast<std::ptrdiff_t>(kRoomLearners));
  Room room(room_learners, kRoomConnections, o.learner_seconds);
  auto hostile = std::make_shared<HostileDevice>(devices.next(), port);
  std::vector<std::shared_ptr<DeclaringDevice>> declaring;
  for (int i = 0; i < kDeclaringDevices; ++i)
    declaring.push_back(std::make_shared<DeclaringDevice>(devices.next(), port));
  {
    asio::io_context io;
    LoadThreads threads(io, 4);
    auto strand = asio::make_strand(io);
    for (int i = 0; i < kHostileConnections; ++i)
      asio::co_spawn(strand, hostile_connection(hostile), asio::detached);
    for (const auto& d : declaring) {
      auto own = asio::make_strand(io);
      for (int i = 0; i < kDeclaredPerDevice; ++i) asio::co_spawn(own, declared_body_connection(d), asio::detached);
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    room.spawn(io, port);
    room.finish(threads);
  }
  fmt::print("{} while a hostile device holds connections and two devices hold declared bodies:\n", room.what());
  fmt::print(
      "  hostile device {}: {} connections; as it saw them, at most {} open at once and {} at the end; "
      "{} replies, {} opened again\n",
      hostile->device.to_string(), kHostileConnections, hostile->most_open, hostile->open, hostile->replies,
      hostile->reopened);
  for (const auto& d : declaring) {
    fmt::print(
        "  declaring device {}: {} connections of 1 MiB declared, none sent; at most {} open at once and {} at "
        "the end; {} heads answered, {} opened again\n",
        d->device.to_string(), kDeclaredPerDevice, d->most_open, d->open, d->answered, d->reopened);
  }
  return print_room(room.figures(), "(b)");
}

// Goal (c); whether it is met.
bool pictures_phase(std::uint16_t port, pid_t server, Devices& devices) {
  const bool reset = reset_vm_hwm(server);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::int64_t before = vm_hwm_kib(server);
  std::vector<PictureTally> tallies(kPictureReaders);
  std::atomic<int> finished{0};
  {
    asio::io_context io;
    LoadThreads threads(io, 2);
    const auto end = Steady::now() + kPictureSeconds;
    for (int i = 0; i < kPictureReaders; ++i) {
      asio::co_spawn(asio::make_strand(io),
                     slow_picture_reader(loopback(port), devices.next(), end,
                                         &tallies[static_cast<std::size_t>(i)], &finished),
                     asio::detached);
    }
    threads.finish([&] { return finished == kPictureReaders; }, end + std::chrono::seconds(10));
  }
  const std::int64_t after = vm_hwm_kib(server);
  int ok = 0;
  double read_mib = 0;
  for (const PictureTally& t : tallies) {
    ok += t.status == 200;
    read_mib += static_cast<double>(t.bytes) / (1 << 20);
  }
  const double growth_mib = static_cast<double>(after - before) / 1024.0;
  fmt::print("{} devices reading a {} MiB picture at {:.0f} KiB/s for {} s:\n", kPictureReaders,
             kPictureBytes >> 20, kReadBytesPerSecond / 1024, kPictureSeconds.count());
  fmt::print("  {} answered 200; {:.2f} MiB read per reader on average\n", ok, read_mib / kPictureReaders);
  fmt::print("  server peak memory {:.1f} MiB before{}, {:.1f} MiB after: growth {:.1f} MiB\n",
             static_cast<double>(before) / 1024.0, reset ? "" : " (could not be reset: the peak so far)",
             static_cast<double>(after) / 1024.0, growth_mib);
  bool met = ok == kPictureReaders && before > 0 && growth_mib < 64;
  print_goal("(c)", "every reader answered 200, memory growth under 64 MiB", met);
  return met;
}

struct CoreOutcome {
  bool ran = false;  // the running core could be measured
  bool goals_met = true;
  std::optional<double> heartbeat_ratio;  // with the cases
};

// The phases against a running core.
CoreOutcome running_core_phases(const Options& o, rlim_t server_open_files) {
  CoreOutcome out;
  char tmpl[] = "/tmp/vellix-bench-core-XXXXXX";
  if (!mkdtemp(tmpl)) return out;
  const std::filesystem::path dir = tmpl;
  const std::size_t seats = std::max(kMinSeats, o.learners);
  seed_centre(dir / "data", seats);

  Driver driver;
  if (!driver.start(o.ctl, dir / "data", !o.inside, server_open_files)) return out;
  std::uint16_t port = driver.wait_port();
  if (port == 0) {
    fmt::print(stderr, "vellixctl did not start:\n{}\n", driver.log_text());
    driver.stop();
    std::filesystem::remove_all(dir);
    return out;
  }
  pin_to_other_cores();
  std::size_t wanted = 0;
  if (o.has("cases")) wanted = kConnections;
  if (o.has("hostile")) wanted = std::max<std::size_t>(wanted, 250);
  if (o.has("learners")) wanted = std::max(wanted, o.learners);
  Devices devices;
  std::vector<BenchLearner> learners = sign_in_learners(port, wanted, devices);
  fmt::print(
      "vellixctl on cores 0,1 (open-file limit {}): {} seats, {} finished sessions, {} learners signed in "
      "with "
      "an exam, each on its own device\n",
      open_file_limit(driver.pid), seats, kFinishedSessions, learners.size());
  if (learners.size() == wanted) {
    out.ran = true;
    if (o.has("cases")) out.heartbeat_ratio = core_cases(o, port, learners, devices);
    if (o.has("learners")) out.goals_met &= learners_phase(o, port, learners);
    if (o.has("hostile")) out.goals_met &= hostile_phase(o, port, learners, devices);
    if (o.has("pictures")) out.goals_met &= pictures_phase(port, driver.pid, devices);
  } else {
    fmt::print(stderr, "not every learner could sign in and start:\n{}\n", driver.log_text());
  }
  driver.stop();
  std::filesystem::remove_all(dir);
  return out;
}

// Raises this process's soft open-file limit to the hard limit, at most
// 65,536, and says so; gives the soft limit it had.
rlim_t raise_open_file_limit() {
  constexpr rlim_t kAtMost = 65536;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  const rlim_t was = files.rlim_cur;
  files.rlim_cur = std::max(was, std::min(files.rlim_max, kAtMost));
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) files.rlim_cur = was;
  fmt::print("open files: this program's soft limit {} (was {}; hard limit {})\n", files.rlim_cur, was,
             files.rlim_max);
  return was;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a long run shows each line as it comes
  Options o;
  o.ctl =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "vellixctl")
          .string();
  std::vector<std::string> passed;  // for the run in the namespace
  std::string phases = "all";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == kRoleFlag) {
      o.inside = true;
      continue;
    }
    passed.emplace_back(a);
    const bool valued = a.starts_with("--") && i + 1 < argc;
    if (valued) passed.emplace_back(argv[i + 1]);
    if (a == "--learner-seconds" && valued) {
      o.learner_seconds = std::atof(argv[++i]);
    } else if (a == "--learners" && valued) {
      o.learners = static_cast<std::size_t>(std::atoll(argv[++i]));
    } else if (a == "--connections-per-learner" && valued) {
      o.connections_per_learner = static_cast<std::size_t>(std::atoll(argv[++i]));
    } else if (a == "--phase" && valued) {
      phases = argv[++i];
    } else if (a == "--ctl" && valued) {
      o.ctl = argv[++i];
    } else if (!a.starts_with("--")) {
      o.seconds = std::atof(argv[i]);
    } else {
      fmt::print(stderr, "unknown or incomplete option {}\n", a);
      return 2;
    }
  }
  for (std::size_t at = 0; at <= phases.size();) {
    std::size_t comma = std::min(phases.find(',', at), phases.size());
    std::string p = phases.substr(at, comma - at);
    if (p == "all") {
      o.phases.insert({"cases", "learners", "hostile", "pictures"});
    } else if (p == "cases" || p == "learners" || p == "hostile" || p == "pictures") {
      o.phases.insert(p);
    } else {
      fmt::print(stderr, "unknown phase \"{}\": cases, learners, hostile, pictures or all\n", p);
      return 2;
    }
    at = comma + 1;
  }
  if (o.seconds <= 0) o.seconds = 3.0;
  if (o.learner_seconds <= 0) o.learner_seconds = 60;
  if (o.learners == 0) o.learners = 250;
  if (o.connections_per_learner == 0) o.connections_per_learner = 1;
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
  const rlim_t given_open_files = raise_open_file_limit();

  std::optional<double> fallback_ratio;
  if (o.has("cases")) fallback_ratio = in_process_cases(o);
  CoreOutcome core = running_core_phases(o, given_open_files);
  if (!core.ran) fmt::print("the running core could not be measured\n");
  if (fallback_ratio) {
    fmt::print("ratio fallback/trivial: {:.2f}\n", *fallback_ratio);
    if (!core.heartbeat_ratio) {
      fmt::print("ratio heartbeat/health: not measured\n");
      return 1;
    }
    fmt::print("ratio heartbeat/health: {:.2f}\n", *core.heartbeat_ratio);
  }
  return core.ran && core.goals_met ? 0 : 1;
}
