#pragma once
// A throwaway App over a fresh store in a temporary folder, for benchmarks.

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "db/sessions.hpp"
#include "records/exam_config.hpp"
#include "records/json_form.hpp"
#include "records/session_view.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"

namespace vellix::bench {

// An App over the store "vellix.db" in `dir` (pictures in dir/pictures),
// with the device id and version of a benchmark computer and, unless given,
// fresh keys.
inline std::shared_ptr<App> open_app(const std::filesystem::path& dir, Runtime& rt, std::uint16_t port = 0,
                                     const crypto::Key32& device_seed = random_key(),
                                     const crypto::Key32& data_key = random_key()) {
  return std::make_shared<App>(App::Parts{
      .db = db::Db::open((dir / "vellix.db").string(), rt.blocking_executor()),
      .device_id = "0123456789abcdef0123456789abcdef",
      .data_dir = dir,
      .pictures_dir = dir / "pictures",
      .version = "0.2.0",
      .device_key = crypto::SigningKey::from_seed(device_seed),
      .data_key = data_key,
      .port = port,
  });
}

// A listening socket on 127.0.0.1 at a port the system picks.
inline boost::asio::ip::tcp::acceptor loopback_listener(Runtime& rt) {
  using tcp = boost::asio::ip::tcp;
  tcp::acceptor acc(rt.executor());
  acc.open(tcp::v4());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  acc.listen(boost::asio::socket_base::max_listen_connections);
  return acc;
}

struct BenchApp {
  std::filesystem::path dir;
  std::unique_ptr<Runtime> rt;
  crypto::Key32 data_key = random_key();
  std::shared_ptr<App> app;

  BenchApp(unsigned workers, unsigned blocking) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vellix-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    rt = std::make_unique<Runtime>(workers, blocking);
    app = std::make_shared<App>(App::Parts{
        .db = db::Db::open((dir / "vellix.db").string(), rt->blocking_executor()),
        .data_dir = dir,
        .pictures_dir = dir / "pictures",
        .device_key = crypto::SigningKey::from_seed(random_key()),
        .data_key = data_key,
        .port = 8080,
    });
  }
  ~BenchApp() {
    app.reset();
    rt->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;
};

// A running learner session "session-{i:03}" of jamb over `subjects` with
// the question ids given.
inline db::Session running_session(int i, const std::vector<std::string>& subjects,
                                   const std::vector<std::string>& ids, std::int64_t duration_sec = 7200) {
  db::Session row;
  row.id = fmt::format("session-{:03}", i);
  row.surface = "learn";
  row.seatId = fmt::format("seat-{:03}", i);
  row.configJson =
      json_form::to_text(records::ExamConfig{"learn", records::ExamKind::jamb, subjects, {}, false});
  row.questionIdsJson = records::question_ids_text(ids);
  row.answersJson = "{}";
  row.typedJson = "{}";
  row.startedAt = "2026-03-01T09:00:00.000Z";
  row.durationSec = duration_sec;
  row.status = "in_progress";
  return row;
}

}  // namespace vellix::bench
