// Feeds raw bytes to the learner server as a connection would: the
// connection's own parse step with the server's limits, the bytes handed
// over as socket reads deliver them, then the router with this build's
// handlers (the JSON body readers, the /assets name check and the learner
// application fallback) over a real store in a temporary folder. The store
// is a set-up centre with one signed-in learner (token "5b1c") sitting a
// running exam ("0f8e", questions q1 to q3), so inputs carrying that token
// reach the learner's exam, answer, heartbeat, profile and results routes;
// the learner and the exam are put back after an input signs out, submits
// or replaces them. Besides crashes and sanitizer reports it checks
// promises of the server:
//   - a refusal is one of 400, 413 and 431, and a request is never both;
//   - the head of every answer is well formed (no header line from input);
//   - a 405 names what is allowed, a picture is only served for a plain name,
//     a missing picture has an empty body;
//   - the body readers fail only with reading errors.

#include <SQLiteCpp/Database.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/seats.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "server/local_server.hpp"
#include "server/pictures.hpp"
#include "server/router.hpp"
#include "state/app.hpp"

namespace {

using namespace vellix;
using namespace vellix::server;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct World {
  std::filesystem::path dir;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<const RouteEnv> env;
  ServerOptions options;
};

World* world = nullptr;

void remove_dir() {
  std::error_code ec;
  if (world) std::filesystem::remove_all(world->dir, ec);
}

void seed_centre(World& w);

World* make_world() {
  auto* w = new World;
  std::string tmpl = (std::filesystem::temp_directory_path() / "vellix-fuzz-XXXXXX").string();
  check(mkdtemp(tmpl.data()) != nullptr);
  w->dir = tmpl;
  std::filesystem::create_directories(w->dir / "pictures");
  {
    int fd = ::open((w->dir / "pictures" / "3f2a9c.png").c_str(), O_CREAT | O_WRONLY, 0600);
    ::close(fd);
  }
  w->rt = std::make_unique<Runtime>(1, 2);
  crypto::Key32 seed{};
  crypto::Key32 data{};
  auto app = std::make_shared<App>(App::Parts{
      .db = db::Db::open((w->dir / "vellix.db").string(), w->rt->blocking_executor()),
      .device_id = "0123456789abcdef0123456789abcdef",
      .data_dir = w->dir,
      .pictures_dir = w->dir / "pictures",
      .version = "0.2.0",
      .device_key = crypto::SigningKey::from_seed(seed),
      .data_key = data,
  });
  w->env = std::make_shared<RouteEnv>(RouteEnv{
      .app = std::move(app),
      .handlers = default_handlers(),
      .assets = learner_assets(),
      .blocking = w->rt->blocking_executor(),
  });
  seed_centre(*w);
  std::atexit(remove_dir);
  return w;
}

constexpr char kToken[] = "5b1c";
constexpr char kSession[] = "0f8e";

LearnerSession fuzz_learner() {
  SysTime seen = std::chrono::system_clock::now();
  return LearnerSession{"seat-a", "ada", "Ada Obi", "Computer at 127.0.0.1", seen, seen};
}

db::Session running_exam() {
  db::Session s;
  s.id = kSession;
  s.surface = "learn";
  s.seatId = "seat-a";
  s.username = "ada";
  s.displayName = "Ada Obi";
  s.configJson = R"({"surface":"learn","exam":"jamb","subjects":["Physics"],"year":null,"withTheory":false})";
  s.questionIdsJson = R"(["q1","q2","q3"])";
  s.answersJson = "{}";
  s.typedJson = "{}";
  s.startedAt = "2026-03-01T09:00:00.000Z";
  s.durationSec = 3600;
  s.status = "in_progress";
  return s;
}

void seed_centre(World& w) {
  const std::shared_ptr<App>& app = w.env->app;
  w.rt->block_on(db::set_setting(app->db, "mode", "centre"));
  w.rt->block_on(db::set_setting(app->db, "setupDone", "1"));
  db::Seat seat;
  seat.id = "seat-a";
  seat.number = 1;
  seat.username = "ada";
  seat.fullName = "Ada Obi";
  w.rt->block_on(db::upsert_seats(app->db, {seat}));
  w.rt->block_on(db::insert_session(app->db, running_exam()));
  app->put_learner(kToken, fuzz_learner());
}

// Puts the learner and the running exam back when an input changed them.
void restore_centre(World& w) {
  const std::shared_ptr<App>& app = w.env->app;
  if (!app->find_learner(kToken)) app->put_learner(kToken, fuzz_learner());
  std::optional<db::Session> row = w.rt->block_on(db::active_session(app->db, "learn", "seat-a"));
  if (row && row->id == kSession) return;
  w.rt->block_on(app->db.write([](SQLite::Database& c) { c.exec("DELETE FROM Session"); }));
  w.rt->block_on(db::insert_session(app->db, running_exam()));
}

template <class Body>
void read_body(const Request& req) {
  try {
    (void)read_json_body<Body>(req);
  } catch (...) {
    check(false);
  }
}

void check_head(const Response& res) {
  std::string head = response_head(res, true, false);
  check(head.ends_with("\r\n\r\n"));
  // Exactly one CRLF per line: nothing from the request splits a header.
  auto count_lines = [](std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2))
      ++n;
    return n;
  };
  std::size_t cross_origin = count_lines(cors_header_lines(res.preflight));
  check(count_lines(head) ==
        res.headers.size() + 1 /* status */ + cross_origin + 1 /* nosniff */ + 1 /* length */ + 1 /* end */);
  check(head.find("\r\nX-Content-Type-Options: nosniff\r\n") != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::init("off");
  world = make_world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ParsedRequest parsed = parse_request_bytes(bytes, world->options);
  if (!parsed.request) {
    check(parsed.refusal == 0 || parsed.refusal == 400 || parsed.refusal == 413 || parsed.refusal == 431);
    return 0;
  }
  check(parsed.refusal == 0);
  Request& req = *parsed.request;
  check(req.body.size() <= world->options.body_limit);

  read_body<records::SignInReq>(req);
  read_body<records::StartReq>(req);
  read_body<records::AnswerReq>(req);
  read_body<records::GotoReq>(req);

  std::string path(req.path());
  Method method = req.method;
  Response res = world->rt->block_on(route_request(world->env, std::move(req)));
  check_head(res);
  restore_centre(*world);

  if (res.status == 405) check(res.header("Allow").has_value());
  bool assets = path == "/assets" || path.starts_with("/assets/");
  if (assets && method != Method::options && res.status == 200) {
    check(is_plain_picture_name(std::string_view(path).substr(8)));
  }
  if (assets && res.status == 404) check(res.body_view().empty());
  return 0;
}
