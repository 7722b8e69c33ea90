#include "start/core_start.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <variant>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/private_files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "crypto/keys.hpp"
#include "crypto/seal.hpp"
#include "db/settings.hpp"
#include "lan/presence.hpp"
#include "lan/scan.hpp"
#include "sync/auto_check_in.hpp"

namespace vellix {

namespace fs = std::filesystem;

namespace {

constexpr char kTarget[] = "vellix_core";

// One attempt at the learner server's socket: the descriptor, bound and
// listening, or the error's text.
std::variant<int, std::string> try_bind(std::uint16_t port) {
  auto os_error = [](int err) { return std::system_category().message(err); };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fmt::format("socket for 0.0.0.0:{}: {}", port, os_error(errno));
  auto fail = [&](std::string_view step) {
    const int err = errno;
    ::close(fd);
    return fmt::format("{} 0.0.0.0:{}: {}", step, port, os_error(err));
  };
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("address reuse on");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  if (::listen(fd, kListenBacklog) != 0) return fail("listen on");
  return fd;
}

std::uint16_t bound_port(int fd, std::uint16_t asked) {
  sockaddr_in got{};
  socklen_t len = sizeof got;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) != 0) return asked;
  return ntohs(got.sin_port);
}

// The stored cloud session, when it decodes, opens under the data key and
// reads as text. Anything else leaves the App without a session (the user
// signs in again).
void restore_cloud_session(App& app, const std::optional<std::string>& stored) {
  if (!stored) return;
  auto sealed = base64_decode(*stored);
  std::optional<std::vector<std::uint8_t>> plain;
  if (sealed) plain = crypto::open_sealed(app.data_key, *sealed);
  if (!plain) {
    log::info(kTarget, "the stored cloud session does not open; signing in again is needed");
    return;
  }
  std::string token(plain->begin(), plain->end());
  crypto::wipe(*plain);
  if (!is_valid_utf8(token)) {
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(token.data()), token.size()));
    log::info(kTarget, "the stored cloud session is not text; signing in again is needed");
    return;
  }
  app.set_cloud_token(std::move(token));
}

void require_network(const lan::NetworkEnv& n) {
  if (!n.interfaces || !n.wifi_devices || !n.network_names || !n.firewall || !n.mdns) {
    throw std::logic_error("core start needs a whole network environment");
  }
}

}  // namespace

LearnerPort bind_learner_port(Runtime& rt, std::uint16_t base) {
  const unsigned attempts = base > kHighestSearchedBase ? 1 : kPortAttempts;
  std::optional<std::string> base_error;
  for (unsigned i = 0; i < attempts; ++i) {
    const auto port = static_cast<std::uint16_t>(base + i);
    auto attempt = try_bind(port);
    if (auto* fd = std::get_if<int>(&attempt)) {
      const std::uint16_t chosen = bound_port(*fd, port);
      server::ListenSocket listener = server::adopt_listening_socket(rt, *fd);
      if (std::holds_alternative<Error>(listener)) ::close(*fd);
      return LearnerPort{chosen, std::move(listener)};
    }
    const std::string& text = std::get<std::string>(attempt);
    log::debug(kTarget, "learner port: {}", text);
    if (!base_error) base_error = text;
  }
  // The base port is kept; the server reports why it cannot serve there.
  return LearnerPort{base, Error(*base_error)};
}

StartedCore core_start(Runtime& rt, CoreStartOptions o) {
  require_network(o.network);

  // 1. The data directory and its parents, private to the user: the store
  // holds every PIN hash.
  {
    std::error_code ec = make_private_dir(o.data_dir, kTarget, std::nothrow);
    if (!ec) o.data_dir = fs::absolute(o.data_dir, ec);
    if (ec) throw Error::with_context("create data dir", std::make_exception_ptr(Error(ec.message())));
  }

  // 2. The store's path must be text.
  const std::string db_path = (o.data_dir / "vellix.db").string();
  if (!is_valid_utf8(db_path)) throw Error("db path");

  // 3-6. Writer connection, migrations, writer thread, read connections.
  db::Db db = db::Db::open(db_path, rt.blocking_executor());

  std::shared_ptr<App> app;
  std::optional<LearnerPort> learner;
  try {
    // 7. The keys.
    std::unique_ptr<crypto::SecretStore> system_keychain;
    crypto::SecretStore* keychain = o.keychain;
    if (!keychain) {
      system_keychain = crypto::make_system_secret_store();
      keychain = system_keychain.get();
    }
    const Environment& env = o.environment ? *o.environment : system_environment();
    crypto::Keys keys = crypto::load_or_create_keys(o.data_dir, env, *keychain);

    // 8. The device identifier.
    crypto::SystemMachineIdentity system_machine(system_process_runner(), env);
    crypto::MachineIdentity& machine = o.machine ? *o.machine : system_machine;
    std::string device = crypto::device_id(keys.device_key.public_key(), crypto::machine_identifier(machine));

    // 9. The pictures folder; pack downloads report their own trouble later.
    const fs::path pictures = o.data_dir / "pictures";
    make_private_dir(pictures, kTarget, std::nothrow);

    // 10. The learner server's socket, bound once and handed to the server.
    learner.emplace(bind_learner_port(rt, o.base_port));

    // 11. The shared state.
    app = std::make_shared<App>(App::Parts{
        .db = db,
        .device_id = std::move(device),
        .data_dir = o.data_dir,
        .pictures_dir = pictures,
        .version = o.version,
        .device_key = std::move(keys.device_key),
        .data_key = keys.data_key,
        .port = learner->port,
        .picture_limits = o.pictures,
        .limits = o.limits,
    });
    // Exam submissions start the automatic check-in through this hook.
    sync::install_auto_check_in(*app);

    // 12. The stored cloud session.
    std::optional<std::string> token = rt.block_on(db::get_setting(db, db::setting::kCloudToken));
    restore_cloud_session(*app, token);
  } catch (...) {
    db.shutdown();
    throw;
  }

  // 13. The network as learners will see it.
  app->set_lan(lan::scan_network(o.network, learner->port));

  // 14. The learner server (it logs its own failure to serve).
  server::LocalServer server =
      server::start_local_server(rt, app, std::move(learner->listener), std::move(o.server));
  auto tasks = std::make_shared<CoreTasks>(server, db);

  // 16. The started core (assembled first, so that a failure from here on
  // can stop what runs).
  StartedCore core;
  core.addr = boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), learner->port);
  core.app = app;
  core.presence = std::make_shared<lan::LanPresence>(o.network);
  core.tasks = tasks;

  std::optional<std::string> mode;
  try {
    // 15. TIMEKEEPER HOOK.
    if (o.start_timekeeper) {
      tasks->timekeeper = o.start_timekeeper(rt, app);
    } else {
      log::debug(kTarget, "no timekeeper in this build");
    }
    // 17. A centre announces itself, once both tasks run.
    mode = rt.block_on(db::get_setting(db, db::setting::kMode));
  } catch (...) {
    stop_core(rt, core);
    throw;
  }
  if (mode && *mode == "centre") lan::start_lan_presence(core);
  return core;
}

void stop_core(Runtime& rt, const StartedCore& core) {
  if (!core.tasks) return;
  CoreTasks& t = *core.tasks;
  {
    std::lock_guard g(t.mu);
    if (t.stopped) return;
    t.stopped = true;
  }
  if (t.timekeeper) {
    try {
      rt.block_on(t.timekeeper->stop());
    } catch (const std::exception& e) {
      log::error(kTarget, "stopping the timekeeper: {}", error_chain(e));
    }
  }
  t.server.stop();
  try {
    rt.block_on(t.server.wait());
  } catch (const std::exception& e) {
    log::error(kTarget, "stopping the local server: {}", error_chain(e));
  }
  t.db.shutdown();
  log::debug(kTarget, "core stopped");
}

}  // namespace vellix
