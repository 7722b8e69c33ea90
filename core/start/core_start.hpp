#pragma once
// Core start: turns a data directory into a running core. The store opened
// and migrated with its writer thread and read pool, the computer's keys
// loaded or made, the device identified, the learner server's socket bound
// once, the shared App built with the stored cloud session restored and the
// network scanned, the learner server and the timekeeper running and, on a
// centre computer, the LAN presence started.
//
// And the core's stop, in order: the timekeeper and the learner server stop
// taking work and end, the store drains its queued writes, closes its
// connections and joins its writer, and only then may the caller end the
// runtime.

#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/environment.hpp"
#include "crypto/machine_identity.hpp"
#include "crypto/secret_store.hpp"
#include "db/engine.hpp"
#include "lan/network_env.hpp"
#include "runtime/runtime.hpp"
#include "server/local_server.hpp"
#include "state/app.hpp"

namespace vellix {

// Ports tried from the base port: base .. base + 19.
inline constexpr unsigned kPortAttempts = 20;
// Above this base port no search is made: only the base port is tried.
inline constexpr std::uint16_t kHighestSearchedBase = 65515;
// The learner server's listen backlog: the system's own (SOMAXCONN, which the
// kernel caps at net.core.somaxconn), so that a room of browsers connecting
// at once, or waiting while the server is full, are queued rather than
// refused.
inline constexpr int kListenBacklog = SOMAXCONN;

// A long-running task of the core that the core's stop ends.
class CoreTask {
 public:
  virtual ~CoreTask() = default;
  // Tells the task to end and completes once it has ended (work it has
  // under way finishes first). Called at most once.
  virtual awaitable<void> stop() = 0;
};

// Starts the timekeeper for `app` on the runtime's workers and gives the
// handle the core's stop ends it with. Called once by core start, after the
// learner server started.
using StartTimekeeper = std::function<std::shared_ptr<CoreTask>(Runtime& rt, std::shared_ptr<App> app)>;

struct CoreStartOptions {
  std::filesystem::path data_dir;
  std::string version;
  std::uint16_t base_port = 8080;

  // The network side: interface lister, Wi-Fi sources, firewall and mDNS
  // responder. Every member must be set (lan::real_network_env() for the
  // program; fakes in tests).
  lan::NetworkEnv network;

  // Used only during the call. Null: the process environment (it chooses
  // the keys file with VELLIX_FILE_KEYS), the system key store, this
  // machine's identity.
  const Environment* environment = nullptr;
  crypto::SecretStore* keychain = nullptr;
  crypto::MachineIdentity* machine = nullptr;

  // The learner server's limits and routes.
  server::ServerOptions server;
  // What one device or one person may do how often (App::limits).
  LimitOptions limits;

  // What one pack download's pictures may take of the network and the disk.
  cloud::PictureLimits pictures;

  // TIMEKEEPER HOOK: starts the timekeeper task. Empty until the timekeeper
  // is built: core start then runs without one and says so at debug level.
  StartTimekeeper start_timekeeper;
};

// What the core's stop ends. Kept by the StartedCore (`tasks`).
struct CoreTasks {
  CoreTasks(server::LocalServer s, db::Db d) : server(std::move(s)), db(std::move(d)) {}

  server::LocalServer server;
  std::shared_ptr<CoreTask> timekeeper;  // none without the hook
  db::Db db;

  std::mutex mu;
  bool stopped = false;  // guarded by mu
};

// What binding the learner server's port gave.
struct LearnerPort {
  std::uint16_t port = 0;         // the chosen port
  server::ListenSocket listener;  // bound and listening, or the bind error
};

// Binds the learner server's socket: IPv4, address reuse, 0.0.0.0, listen
// with a backlog of 128, close-on-exec. From a base port of at most 65515
// the first of base .. base + 19 that binds wins; when none does, the base
// port is kept with the error of binding it. Above 65515 only the base port
// is tried. A base port of 0 takes a port the system chooses. Never throws.
LearnerPort bind_learner_port(Runtime& rt, std::uint16_t base);

// Starts the core. Blocking: call it from a thread that is not one of the
// runtime's workers (set-up, a tool's main thread); its store reads are
// awaited on the runtime. Errors carry the failing step's context as their
// display text ("create data dir", "db path", "open {path}", "apply
// migration {name}", "spawn writer thread", "open read conn", "open the
// keychain", or the store's error for a failing setting read), with the
// underlying error as cause. A failure leaves nothing running: a store that
// was opened is shut down, tasks already started are stopped.
StartedCore core_start(Runtime& rt, CoreStartOptions options);

// The core's stop, in order: the timekeeper stops, the learner server stops
// (requests in flight get its stop grace) and ends, the store shuts down
// (queued writes run, the reads under way finish, every connection closes,
// the writer's last after it checkpointed the write-ahead log, so the data
// directory holds the store file alone). After it the caller may end the
// runtime. The App and the LAN presence live on with their handles; a store
// call through them then fails at once ("the store is closed" for a read,
// "writer task is gone" for a write). Blocking, like core_start. Only the
// first call does anything; a core without tasks (assembled by hand) is left
// alone.
void stop_core(Runtime& rt, const StartedCore& core);

}  // namespace vellix
