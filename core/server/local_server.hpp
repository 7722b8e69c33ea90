#pragma once
// The learner service's HTTP server: serves the learner API, the question
// pictures and the learner web application (router.hpp) on a socket that
// core start has bound and set listening.
//
// Each connection runs as one coroutine on its own strand; a request that
// fails, or a connection that misbehaves, touches no other connection.
// Requests are bounded: header and body sizes, the time to read a request,
// the idle time between requests of a kept-alive connection, the time a
// write may go without progress, and the number of connections at once, in
// all and per peer address (ServerOptions).
//
// Connection slots. A connection is *evictable* while it waits for the first
// byte of a request (a new connection, or a kept-alive one between
// requests) and while its request head is still arriving; once the head is
// complete it is protected until its answer is written. When the server is
// full, a newcomer takes the slot of the connection that has been evictable
// the longest (that one is closed); when none is evictable, the server
// accepts nothing more (newcomers wait in the listen backlog) until a
// connection ends or becomes evictable. A peer address at its own cap loses
// its oldest evictable connection to its newcomer; a newcomer from an
// address whose connections are all protected is closed at once. So one
// device can neither hold the room's slots with idle connections nor push
// out a learner whose request is being answered.
//
// Question pictures (/assets) are streamed from the open file in chunks; a
// download holds one chunk of memory however large the picture is.
//
// Nothing logged by the server holds a header value (Authorization above
// all), a token, a PIN or a body.
//
// Thread-safety: every LocalServer member may be called from any thread.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "runtime/runtime.hpp"
#include "server/http_message.hpp"
#include "server/learner_assets.hpp"
#include "server/router.hpp"

namespace vellix {
class App;
}

namespace vellix::server {

struct ServerOptions {
  // A larger declared or sent body is answered 413 and the connection closed.
  std::size_t body_limit = 1u << 20;
  // Request line and headers larger than this are answered 431 and the
  // connection closed.
  std::size_t header_limit = 16u << 10;
  // A new connection has this long to send its first byte, and every
  // request this long from its first byte to its last; a request still
  // incomplete then is cut off without an answer.
  std::chrono::milliseconds request_timeout{30'000};
  // A kept-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // A write of an answer that makes no progress (the client reads nothing)
  // for this long closes the connection; every chunk written starts it
  // anew, so a slow reader of a large picture is served while it reads.
  std::chrono::milliseconds write_timeout{30'000};
  // Connections served at once (see "Connection slots" above). None:
  // connection_cap(open_file_limit()) when the server starts, so raise the
  // open-file limit before (raise_open_file_limit, base/open_files.hpp).
  std::optional<std::size_t> max_connections;
  // Connections one peer address (one device) may hold at once.
  std::size_t max_connections_per_address = 32;
  // Request body bytes all connections together may hold at once. A body
  // is charged by the memory it holds (its capacity), which grows only as
  // its bytes arrive, never by the length it declares; the charge lasts
  // until its handler has answered. One device (peer address) may hold at
  // most an eighth of the budget, and the last eighth is kept for small
  // bodies (up to 16 KiB) of devices that hold little (64 KiB in all), so
  // devices holding large bodies cannot refuse a learner's answer or
  // sign-in. A request whose body does not fit is answered 503 and its
  // connection closed (a declared length above a device's share at its
  // head), so connections with half-sent bodies cannot exhaust memory
  // however many devices send them.
  std::size_t body_budget = 64u << 20;
  // After stop(), requests in flight have this long to finish before their
  // connections are closed and their handlers cancelled.
  std::chrono::milliseconds stop_grace{5'000};
  // The route handlers; default_handlers() when empty.
  std::optional<Handlers> handlers;
  // The learner application's files; learner_assets() when empty.
  std::optional<AssetTable> assets;
};

// What core start hands the server: the socket it bound and set listening
// (the server never binds), or the error that binding gave.
using ListenSocket = std::variant<boost::asio::ip::tcp::acceptor, Error>;

// Takes over an IPv4 TCP socket that is already bound and listening, given
// by its descriptor (the ListenSocket owns it from then on), or the error
// that taking it over gave.
ListenSocket adopt_listening_socket(Runtime& rt, int native_handle);

// The connection cap for a process allowed `open_files` descriptors. Every
// connection holds one; the rest of the program is kept a share: 256 (half
// of a smaller limit) for standard streams, the runtime, the listener, the
// store (a writer and four readers, each with its database, WAL and
// shared-memory files, and their temporary files), logs, cloud calls, child
// processes and their pipes, and pack downloads; then a quarter of what is
// left for the pictures being streamed (one open file each) and the
// newcomer held while another connection makes room. At least 1.
std::size_t connection_cap(std::uint64_t open_files);

// A handle on a running server. Copies share the same server; dropping every
// handle does not stop it (it serves for the life of the process unless
// stopped).
class LocalServer {
 public:
  struct State;
  explicit LocalServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Stops accepting, closes idle connections at once, lets requests in
  // flight finish (their connections then close) and, after the options'
  // stop grace, closes whatever is left and cancels its handlers. Returns at
  // once; wait() tells when it is over. Calling it again does nothing.
  void stop();

  // Completes once the server has ended: stopped and every connection
  // closed, or never started because it was handed a bind error, or its
  // listener failed for good.
  awaitable<void> wait();

  // Whether wait() would complete at once.
  bool finished() const;

  // The address it listens on; none when it was handed a bind error.
  std::optional<boost::asio::ip::tcp::endpoint> local_endpoint() const;

  // Connections open now.
  std::size_t connections() const;

  // Request body bytes held now, as charged to the body budget.
  std::size_t body_bytes_held() const;

  // Connections that could give way to a newcomer now: waiting for a
  // request, or with a request head still arriving.
  std::size_t evictable_connections() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the server on the runtime's workers with `app` shared by every
// route. With a listening socket it logs "local server on http://{address}"
// (target vellix_core::server) and serves until stopped; with a bind error
// it logs "local server stopped: {error}" (target vellix_core, error level)
// and answers a handle that has already finished. An accept error that is
// not passing (the listener is broken) is logged the same way and ends the
// server. Returns at once.
LocalServer start_local_server(Runtime& rt, std::shared_ptr<App> app, ListenSocket listener,
                               ServerOptions options = {});

// One request parsed from raw bytes with the connection's own parse step and
// limits: the bytes are handed over in pieces as reads from a socket would
// deliver them into the connection's read buffer (for fuzzing and tests).
struct ParsedRequest {
  std::optional<Request> request;  // a whole request
  // When there is no request: the status the server answers before closing
  // (400, 413 or 431), or 0 when it closes without an answer (the bytes end
  // before the request does).
  unsigned refusal = 0;
  bool keep_alive = false;
};
ParsedRequest parse_request_bytes(std::string_view bytes, const ServerOptions& options);

}  // namespace vellix::server
