// The cloud link against the in-process fake cloud on 127.0.0.1, through the
// program's own functions.
//
//   (a) a backlog drained by check-ins: 100 finished sessions and 10,000
//       usage rows, sent by run_check_in in five check-ins of at most 2,000
//       rows (the sessions go with the first): each check-in's time and the
//       total. Goal: the total under 2 s.
//   (b) download_pack of a 5,000-question pack whose first 500 questions
//       have a 20 KiB picture each, in its two phases as the command runs
//       them: the reply and the store (fetch_and_store_pack: the cloud call,
//       reading the reply, sealing every question, the store's transaction
//       and the read-back), then the pictures (cache_pack_pictures: the cold
//       open of the pack and every picture fetched into an empty folder and
//       flushed to disk). Run twice: the fake answering each picture at once,
//       and after 50 ms, a real connection's round trip. Median and slowest
//       of the rounds. Goals: reply and store under 1 s; pictures at 300/s
//       or more at once; all 500 under 5 s at 50 ms each.
//
//   bench_cloud [rounds]   (default 3)

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "bench_app.hpp"
#include "cloud/http.hpp"
#include "db/packs.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"
#include "sync/check_in.hpp"
#include "sync/packs.hpp"
#include "usage/usage_log.hpp"

using namespace vellix;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kSessions = 100;
constexpr int kUsageRows = 10000;
constexpr int kQuestions = 5000;
constexpr int kPictures = 500;
constexpr std::size_t kPictureBytes = 20 * 1024;
constexpr char kPackId[] = "jamb:Physics";

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

// An App over a fresh store in a temporary folder, signed in to the fake.
struct CloudCore {
  std::filesystem::path dir;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<App> app;

  CloudCore(fake::FakeCloud& cloud, const std::string& user) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellix-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    rt = std::make_unique<Runtime>(4, 8);
    app = bench::open_app(dir, *rt, 8080);
    rt->block_on(db::set_setting(app->db, db::setting::kApiEndpoint, cloud.endpoint()));
    app->set_cloud_token(cloud.issue_token(user));
  }
  ~CloudCore() {
    app.reset();
    rt->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  CloudCore(const CloudCore&) = delete;
  CloudCore& operator=(const CloudCore&) = delete;
};

// 100 finished desktop sessions with their results and 10,000 chained usage
// rows, none sent.
void seed_backlog(CloudCore& core) {
  core.rt->block_on(core.app->db.write([](db::Connection& conn) {
    conn.exec("BEGIN");
    const std::string config =
        R"({"surface":"me","exam":"jamb","subjects":["Physics"],"year":null,"withTheory":false})";
    const std::string result =
        R"({"bySubject":[{"name":"Physics","right":30,"total":40,"score":75}],"total":75,"outOf":100,)"
        R"("correct":30,"wrong":8,"unanswered":2,"theoryPending":0,"corrections":[]})";
    auto session = conn.prepare(
        "INSERT INTO Session (id, surface, configJson, questionIdsJson, answersJson, typedJson, current, "
        "startedAt, durationSec, timeUsedSec, status, submittedAt, resultJson) "
        "VALUES (?1, 'me', ?2, ?3, ?4, '{}', 0, ?5, 1800, 1500.0, 'submitted', ?5, ?6)");
    for (int i = 0; i < kSessions; ++i) {
      session->reset();
      session->bind(1, fmt::format("done-{:03}", i));
      session->bind(2, config);
      session->bind(3, R"(["p1","p2","p3"])");
      session->bind(4, R"({"p1":0,"p2":1})");
      session->bind(5, fmt::format("2026-02-01T{:02}:{:02}:00.000Z", i / 60, i % 60));
      session->bind(6, result);
      session->exec();
    }
    for (int i = 0; i < kUsageRows; ++i) {
      usage::append_usage_record(conn, "session_submit", std::nullopt,
                                 fmt::format(R"({{"sessionId":"done-{:03}"}})", i % kSessions), system_clock());
    }
    conn.exec("COMMIT");
  }));
}

void drain_backlog(fake::FakeCloud& cloud) {
  CloudCore core(cloud, "ada");
  seed_backlog(core);
  fmt::print("(a) drain {} finished sessions and {} usage rows with run_check_in\n", kSessions, kUsageRows);
  double total = 0;
  for (int round = 1; round <= 10; ++round) {
    if (core.rt->block_on(db::count_unacked_usage(core.app->db)) == 0) break;
    auto t0 = Steady::now();
    sync::CheckInSummary summary = core.rt->block_on(sync::run_check_in(core.app));
    double took = ms(Steady::now() - t0);
    total += took;
    fmt::print("    check-in {}: {:.1f} ms ({} results acknowledged)\n", round, took, summary.resultsSent);
  }
  const auto left = core.rt->block_on(db::count_unacked_usage(core.app->db));
  fmt::print("    total: {:.1f} ms, {} usage rows left, {} usage rows and {} results received (goal: under 2000 ms)\n",
             total, left, cloud.received_usage().size(), cloud.received_results().size());
}

void download_pack(fake::FakeCloud& cloud, int rounds) {
  cloud.set_catalogue({{.packId = kPackId,
                        .exam = "jamb",
                        .subject = "Physics",
                        .questions = kQuestions,
                        .pictures = kPictures,
                        .theory = 0}});
  std::string bytes(kPictureBytes, '\0');
  for (int i = 1; i <= kPictures; ++i) {
    os_random().fill(std::span(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()));
    cloud.add_picture(fmt::format("{}-{}.png", kPackId, i), bytes);
  }

  CloudCore core(cloud, "ada");
  fmt::print("(b) download_pack of {} questions with {} pictures of {} KiB, {} rounds\n", kQuestions, kPictures,
             kPictureBytes / 1024, rounds);
  std::vector<double> median_ms;
  for (const auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
    cloud.set_picture_delay(delay);
    fmt::print("    each picture answered after {} ms:\n", delay.count());
    std::vector<double> store_ms, picture_ms, rates;
    for (int round = 1; round <= rounds; ++round) {
      std::error_code ec;
      std::filesystem::remove_all(core.app->pictures_dir, ec);
      auto t0 = Steady::now();
      db::Pack pack = core.rt->block_on(sync::fetch_and_store_pack(core.app, kPackId));
      auto t1 = Steady::now();
      std::size_t fetched = core.rt->block_on(sync::cache_pack_pictures(core.app, kPackId));
      auto t2 = Steady::now();
      store_ms.push_back(ms(t1 - t0));
      picture_ms.push_back(ms(t2 - t1));
      rates.push_back(static_cast<double>(fetched) / std::chrono::duration<double>(t2 - t1).count());
      fmt::print(
          "    round {}: reply and store {:.1f} ms ({} questions stored), pictures {:.1f} ms ({} fetched, {:.0f}/s)\n",
          round, store_ms.back(), pack.questionCount, picture_ms.back(), fetched, rates.back());
    }
    fmt::print("    reply and store: median {:.1f} ms, slowest {:.1f} ms (goal: under 1000 ms)\n",
               percentile(store_ms, 0.5), percentile(store_ms, 1.0));
    fmt::print("    pictures: median {:.1f} ms, slowest {:.1f} ms, {:.0f} pictures/s at the median, slowest round "
               "{:.0f}/s{}\n",
               percentile(picture_ms, 0.5), percentile(picture_ms, 1.0), percentile(rates, 0.5),
               percentile(rates, 0.0), delay.count() == 0 ? " (goal: at least 300/s)" : " (goal: under 5000 ms)");
    median_ms.push_back(percentile(picture_ms, 0.5));
  }
  cloud.set_picture_delay(std::chrono::milliseconds(0));
  fmt::print("    {} pictures, median: {:.1f} ms at 50 ms each (goal: under 5000 ms), {:.1f} ms at 0 ms\n", kPictures,
             median_ms[1], median_ms[0]);
}

}  // namespace

int main(int argc, char** argv) {
  // Loopback only: a proxy from the environment must not carry the traffic.
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  cloud::http_global_init();
  log::init("warn");
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

  fake::FakeCloud cloud;
  cloud.add_account({.id = "stu-ada", .userName = "ada", .password = "pw", .firstName = "Ada", .lastName = "Obi"});
  drain_backlog(cloud);
  download_pack(cloud, rounds);
  return 0;
}
