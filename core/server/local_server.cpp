// The one translation unit of the learner server that includes Beast: the
// accept loop, the connections and the request parser.

#include "server/local_server.hpp"

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "base/text.hpp"
#include "runtime/completion.hpp"
#include "state/app.hpp"

namespace vellix::server {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "vellix_core::server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes read from the socket at a time.
constexpr std::size_t kReadChunk = 16u << 10;
// After an answer that closes the connection, input still arriving is read
// and dropped for this long (and at most this much), so that closing with
// unread data does not reset the connection before the client has the answer.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 1u << 20;
// How often a full server looks for a free connection slot.
constexpr std::chrono::milliseconds kSlotPoll{10};
// Pause after an accept error that should pass (no descriptors left, ...).
constexpr std::chrono::milliseconds kAcceptBackoff{100};

using RequestParser = http::request_parser<http::string_body>;

void configure(RequestParser& parser, const ServerOptions& o) {
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(o.header_limit, UINT32_MAX)));
  parser.body_limit(o.body_limit);
}

Method method_of(http::verb v) {
  switch (v) {
    case http::verb::get:
      return Method::get;
    case http::verb::head:
      return Method::head;
    case http::verb::post:
      return Method::post;
    case http::verb::put:
      return Method::put;
    case http::verb::delete_:
      return Method::delete_;
    case http::verb::options:
      return Method::options;
    case http::verb::patch:
      return Method::patch;
    default:
      return Method::other;
  }
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

Request to_request(http::request<http::string_body>&& msg, const tcp::endpoint& peer) {
  Request r;
  r.method = method_of(msg.method());
  r.target.assign(msg.target().data(), msg.target().size());
  std::size_t count = 0, bytes = 0;
  for (const auto& f : msg) {
    ++count;
    bytes += f.name_string().size() + f.value().size();
  }
  r.headers.reserve(count, bytes);
  for (const auto& f : msg) r.headers.add(sv(f.name_string()), sv(f.value()));
  r.body = std::move(msg.body());
  r.peer = peer;
  return r;
}

// The answer to a request that could not be read, or 0 to close without one.
unsigned refusal_status(const error_code& ec) {
  if (ec == http::error::body_limit) return 413;
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more)
    return 0;
  if (ec.category() == http::make_error_code(http::error::bad_method).category()) return 400;
  return 0;  // time-out, reset, cancelled: nobody to answer
}

Response refusal_reply(unsigned status) {
  switch (status) {
    case 413:
      return text_reply(413, "Request body too large");
    case 431:
      return text_reply(431, "Request header fields too large");
    default:
      return text_reply(400, "Bad request");
  }
}

// Whether the buffer holds a whole request head within the cap.
enum class HeadScan { complete, incomplete, too_large };

HeadScan scan_head(std::string_view data, std::size_t scanned, std::size_t limit) {
  std::size_t from = scanned > 3 ? scanned - 3 : 0;
  std::size_t end = data.find("\r\n\r\n", from);
  if (end != std::string_view::npos) return end + 4 <= limit ? HeadScan::complete : HeadScan::too_large;
  return data.size() >= limit ? HeadScan::too_large : HeadScan::incomplete;
}

std::string_view buffer_text(const beast::flat_buffer& b) {
  auto d = b.data();
  return {static_cast<const char*>(d.data()), d.size()};
}

// Feeds the parser what the buffer holds (the head, or as much of the body
// as has arrived) and drops it from the buffer; gives the bytes taken. Running
// out of bytes is no error here.
std::size_t feed(RequestParser& parser, beast::flat_buffer& buffer, error_code& ec) {
  std::size_t taken = 0;
  ec = {};
  while (!parser.is_done() && buffer.size() > 0) {
    std::size_t n = parser.put(buffer.data(), ec);
    buffer.consume(n);
    taken += n;
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (ec || n == 0) break;
  }
  return taken;
}

// Bytes a body may take on the wire, its chunked framing included.
std::size_t framed_body_cap(const ServerOptions& o) { return 2 * o.body_limit + (64u << 10); }

bool expects_continue(const http::request<http::string_body>& msg) {
  auto it = msg.find(http::field::expect);
  return msg.version() == 11 && it != msg.end() && iequals(sv(it->value()), "100-continue");
}

// Accept errors after which the listener still works.
bool passing(const error_code& ec) {
  return ec != asio::error::bad_descriptor && ec != asio::error::invalid_argument &&
         ec != asio::error::not_socket && ec != asio::error::operation_not_supported;
}

std::string address_text(const tcp::endpoint& ep) {
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

struct Conn {
  explicit Conn(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  // Emitted to cancel the connection's handler at the end of the stop grace.
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
  // Waiting for the first byte of a request (strand only).
  bool idle = false;
};

}  // namespace

// What the handle sees. It holds no I/O object, so a handle may outlive the
// runtime.
struct LocalServer::State {
  std::optional<tcp::endpoint> local;  // set before serving, then constant
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  bool done = false;              // under mu
  std::size_t connections = 0;    // under mu
  std::weak_ptr<struct Net> net;  // set before serving, then constant
};

namespace {

using State = LocalServer::State;

}  // namespace

// The running server: held by every task of it (the accept loop, each
// connection, the stop grace), so it goes with the last of them, also when
// the runtime drops them unfinished.
struct Net : std::enable_shared_from_this<Net> {
  Net(Runtime& rt, std::shared_ptr<State> st, std::shared_ptr<const RouteEnv> e, ServerOptions o)
      : state(std::move(st)),
        env(std::move(e)),
        opts(std::move(o)),
        io(rt.executor()),
        accept_strand(asio::make_strand(rt.executor())) {}

  const std::shared_ptr<State> state;
  const std::shared_ptr<const RouteEnv> env;
  const ServerOptions opts;
  const asio::any_io_executor io;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor* acceptor = nullptr;    // accept strand only; owned by the accept loop
  asio::steady_timer* grace = nullptr;  // accept strand only; owned by the stop grace

  // Under state->mu:
  bool accept_done = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns;
  std::vector<Completion<>> waiters;

  std::size_t live() const {
    std::lock_guard g(state->mu);
    return conns.size();
  }

  std::vector<std::shared_ptr<Conn>> live_conns() const {
    std::vector<std::shared_ptr<Conn>> out;
    std::lock_guard g(state->mu);
    for (auto& [id, weak] : conns)
      if (auto c = weak.lock()) out.push_back(std::move(c));
    return out;
  }

  // After a change under state->mu: when nothing is left, marks the server
  // ended, completes the waiters and ends the stop grace early.
  void settle(std::unique_lock<std::mutex> lock) {
    state->connections = conns.size();
    if (state->done || !accept_done || !conns.empty()) return;
    state->done = true;
    std::vector<Completion<>> ready = std::move(waiters);
    lock.unlock();
    for (auto& w : ready) w.complete(nullptr);
    asio::post(accept_strand, [self = shared_from_this()] {
      if (self->grace) self->grace->cancel();
    });
  }

  void on_accept_done() {
    std::unique_lock lock(state->mu);
    accept_done = true;
    settle(std::move(lock));
  }

  void on_connection_end(std::uint64_t id) {
    std::unique_lock lock(state->mu);
    conns.erase(id);
    settle(std::move(lock));
  }

  void start_connection(tcp::socket socket);
  void stop();
};

namespace {

// Ends the connection's registration however its coroutine ends (also when
// the runtime drops it unfinished).
struct EndGuard {
  std::shared_ptr<Net> net;
  std::uint64_t id;
  ~EndGuard() { net->on_connection_end(id); }
};

// Shuts our side, drains what the client still sends for a moment, closes.
awaitable<void> linger_close(std::shared_ptr<Conn> c) {
  error_code ec;
  c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    c->stream.expires_after(kLingerTime);
    std::array<char, 4096> scratch;
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [rec, n] = co_await c->stream.async_read_some(asio::buffer(scratch), kTuple);
      if (rec) break;
      total += n;
    }
  }
  c->stream.close();
}

// Writes the answer (without its body for HEAD); false when that failed.
awaitable<bool> write_response(std::shared_ptr<Conn> c, std::chrono::milliseconds timeout, Response res,
                               bool keep_alive, bool http10, bool head_only) {
  std::string head = response_head(res, keep_alive, http10);
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                         head_only ? asio::const_buffer() : asio::buffer(res.body_view())};
  c->stream.expires_after(timeout);
  auto [ec, n] = co_await asio::async_write(c->stream, bufs, kTuple);
  co_return !ec;
}

awaitable<void> run_connection(std::shared_ptr<Net> s, std::shared_ptr<Conn> c, std::uint64_t id) {
  EndGuard guard{s, id};
  const ServerOptions& o = s->opts;
  error_code ec;
  const tcp::endpoint peer = c->stream.socket().remote_endpoint(ec);
  beast::flat_buffer buffer(o.header_limit + kReadChunk);
  bool first = true;

  for (;;) {
    // Wait for the first byte of the next request (a new connection has the
    // time to read a request, a kept-alive one the idle time).
    if (buffer.size() == 0) {
      if (s->state->stopping) break;
      c->idle = true;
      c->stream.expires_after(first ? o.request_timeout : o.idle_timeout);
      auto [rec, n] = co_await c->stream.async_read_some(buffer.prepare(kReadChunk), kTuple);
      c->idle = false;
      if (rec) break;
      buffer.commit(n);
    }
    first = false;
    const auto deadline = std::chrono::steady_clock::now() + o.request_timeout;
    c->stream.expires_at(deadline);

    // The whole head (request line and headers) must arrive within the
    // header cap before it is parsed: the parser alone would count only the
    // part of a head that has not been parsed yet.
    error_code hec;
    for (std::size_t scanned = 0;;) {
      HeadScan scan = scan_head(buffer_text(buffer), scanned, o.header_limit);
      if (scan == HeadScan::complete) break;
      if (scan == HeadScan::too_large) {
        hec = http::error::header_limit;
        break;
      }
      scanned = buffer.size();
      std::size_t room = o.header_limit + 4 - buffer.size();
      auto [rec, n] = co_await c->stream.async_read_some(buffer.prepare(std::min(room, kReadChunk)), kTuple);
      if (rec) {
        hec = rec;
        break;
      }
      buffer.commit(n);
    }

    // Parse what has arrived; read more only while the body is incomplete.
    RequestParser parser;
    configure(parser, o);
    std::size_t taken = 0;
    bool continued = false;
    if (!hec) taken += feed(parser, buffer, hec);
    while (!hec && !parser.is_done()) {
      if (!continued && parser.is_header_done() && expects_continue(parser.get())) {
        continued = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(c->stream, asio::buffer(kContinue), kTuple);
        if (wec) break;
      }
      std::size_t room = std::min(kReadChunk, buffer.max_size() - buffer.size());
      if (room == 0) {
        // The parser took none of a full buffer (a chunk-size line that
        // never ends): reading into no room would return at once, forever.
        hec = http::error::body_limit;
        break;
      }
      auto [rec, n] = co_await c->stream.async_read_some(buffer.prepare(room), kTuple);
      if (rec) {
        hec = rec;
        break;
      }
      buffer.commit(n);
      taken += feed(parser, buffer, hec);
      // The framing of a chunked body (sizes, extensions, trailers) is bounded too.
      if (!hec && taken > o.header_limit + framed_body_cap(o)) hec = http::error::body_limit;
    }
    if (hec) {
      if (unsigned status = refusal_status(hec)) {
        bool written =
            co_await write_response(c, o.write_timeout, refusal_reply(status), false, false, false);
        if (written) co_await linger_close(c);
      }
      break;
    }

    const bool http10 = parser.get().version() == 10;
    const bool head_only = parser.get().method() == http::verb::head;
    bool keep_alive = parser.get().keep_alive();
    Request req = to_request(parser.release(), peer);
    Response res = co_await route_request(s->env, std::move(req));
    keep_alive = keep_alive && !s->state->stopping;
    bool written = co_await write_response(c, o.write_timeout, std::move(res), keep_alive, http10, head_only);
    if (!written) break;
    if (!keep_alive) {
      co_await linger_close(c);
      break;
    }
  }
  c->stream.close();
}

// Owns the listening socket while it accepts.
awaitable<void> accept_loop(std::shared_ptr<Net> s, tcp::acceptor acceptor) {
  s->acceptor = &acceptor;
  for (;;) {
    if (s->state->stopping) break;
    if (s->live() >= s->opts.max_connections) {
      asio::steady_timer wait(s->accept_strand, kSlotPoll);
      co_await wait.async_wait(kTuple);
      continue;
    }
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(s->io), kTuple);
    if (ec) {
      if (s->state->stopping) break;
      if (passing(ec)) {
        log::warn(kTarget, "accept: {}", ec.message());
        asio::steady_timer wait(s->accept_strand, kAcceptBackoff);
        co_await wait.async_wait(kTuple);
        continue;
      }
      log::error("vellix_core", "local server stopped: {}", ec.message());
      break;
    }
    s->start_connection(std::move(socket));
  }
  s->acceptor = nullptr;
  error_code ignored;
  acceptor.close(ignored);
  s->on_accept_done();
}

// After the stop grace, closes what is still open and cancels its handlers.
awaitable<void> stop_grace(std::shared_ptr<Net> s) {
  bool over = [&] {
    std::lock_guard g(s->state->mu);
    return s->state->done;
  }();
  if (over) co_return;
  asio::steady_timer grace(s->accept_strand, s->opts.stop_grace);
  s->grace = &grace;
  co_await grace.async_wait(kTuple);
  s->grace = nullptr;
  for (auto& c : s->live_conns()) {
    asio::post(c->stream.get_executor(), [c] {
      c->cancel->emit(asio::cancellation_type::terminal);
      c->stream.close();
    });
  }
}

}  // namespace

void Net::start_connection(tcp::socket socket) {
  auto c = std::make_shared<Conn>(std::move(socket));
  std::uint64_t id;
  {
    std::lock_guard g(state->mu);
    id = next_id++;
    conns.emplace(id, c);
    state->connections = conns.size();
  }
  auto ex = c->stream.get_executor();
  auto signal = c->cancel;
  asio::co_spawn(ex, run_connection(shared_from_this(), std::move(c), id),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr e) {
                   if (e) log::debug(kTarget, "connection ended: {}", error_chain(e));
                 }));
}

void Net::stop() {
  asio::post(accept_strand, [self = shared_from_this()] {
    error_code ignored;
    if (self->acceptor) self->acceptor->close(ignored);
    asio::co_spawn(self->accept_strand, stop_grace(self), asio::detached);
  });
  for (auto& c : live_conns()) {
    asio::post(c->stream.get_executor(), [c] {
      if (c->idle) c->stream.close();
    });
  }
}

void LocalServer::stop() {
  if (state_->stopping.exchange(true)) return;
  if (auto net = state_->net.lock()) net->stop();
}

awaitable<void> LocalServer::wait() {
  auto state = state_;
  auto init = [state](auto handler) {
    Completion<> c(std::move(handler));
    if (auto net = state->net.lock()) {
      std::lock_guard g(state->mu);
      if (!state->done) {
        net->waiters.push_back(std::move(c));
        return;
      }
    }
    c.complete(nullptr);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(init), asio::use_awaitable);
}

bool LocalServer::finished() const {
  std::lock_guard g(state_->mu);
  return state_->done;
}

std::optional<tcp::endpoint> LocalServer::local_endpoint() const { return state_->local; }

std::size_t LocalServer::connections() const {
  std::lock_guard g(state_->mu);
  return state_->connections;
}

ListenSocket adopt_listening_socket(Runtime& rt, int native_handle) {
  tcp::acceptor acceptor(rt.executor());
  error_code ec;
  acceptor.assign(tcp::v4(), native_handle, ec);
  if (ec) return Error(fmt::format("take over the listening socket: {}", ec.message()));
  return acceptor;
}

LocalServer start_local_server(Runtime& rt, std::shared_ptr<App> app, ListenSocket listener,
                               ServerOptions options) {
  auto state = std::make_shared<State>();
  auto ended = [&state](std::string text) {
    log::error("vellix_core", "local server stopped: {}", text);
    state->done = true;
    return LocalServer(state);
  };
  if (auto* error = std::get_if<Error>(&listener)) return ended(error->chain());

  auto& acceptor = std::get<tcp::acceptor>(listener);
  error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return ended(ec.message());

  auto env = std::make_shared<RouteEnv>(RouteEnv{
      .app = std::move(app),
      .handlers = options.handlers ? *options.handlers : default_handlers(),
      .assets = options.assets ? *options.assets : learner_assets(),
      .blocking = rt.blocking_executor(),
  });
  auto net = std::make_shared<Net>(rt, state, std::move(env), std::move(options));
  state->local = local;
  state->net = net;
  log::info(kTarget, "local server on http://{}", address_text(local));
  asio::co_spawn(net->accept_strand, accept_loop(net, std::move(acceptor)), asio::detached);
  return LocalServer(state);
}

ParsedRequest parse_request_bytes(std::string_view bytes, const ServerOptions& options) {
  ParsedRequest out;
  HeadScan scan = scan_head(bytes, 0, options.header_limit);
  if (scan == HeadScan::too_large) {
    out.refusal = refusal_status(http::error::header_limit);
    return out;
  }
  if (scan == HeadScan::incomplete) return out;

  RequestParser parser;
  configure(parser, options);
  parser.eager(true);
  error_code ec;
  std::string_view rest = bytes;
  std::size_t taken = 0;
  while (!parser.is_done() && !rest.empty()) {
    std::size_t n = parser.put(asio::buffer(rest.data(), rest.size()), ec);
    rest.remove_prefix(n);
    if (parser.is_header_done()) taken += n;
    if (!ec && taken > framed_body_cap(options) + options.header_limit) ec = http::error::body_limit;
    if (ec == http::error::need_more) ec = {};
    if (ec || n == 0) break;
  }
  if (!ec && !parser.is_done()) ec = http::error::need_more;

  if (ec) {
    out.refusal = refusal_status(ec);
    return out;
  }
  out.keep_alive = parser.get().keep_alive();
  out.request = to_request(parser.release(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 40000));
  return out;
}

}  // namespace vellix::server
