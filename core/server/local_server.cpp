// The one translation unit of the learner server that includes Beast: the
// accept loop and its connection slots, the connections, the request parse
// step and the writing of answers (pictures streamed from their files).

#include "server/local_server.hpp"

#include <unistd.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/intrusive/list.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/log.hpp"
#include "base/open_files.hpp"
#include "base/text.hpp"
#include "runtime/completion.hpp"
#include "state/app.hpp"

namespace vellix::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace bi = boost::intrusive;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "vellix_core::server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes read from the socket at a time.
constexpr std::size_t kReadChunk = 16u << 10;
// Bytes of a file body read and written at a time: all the memory a picture
// download holds.
constexpr std::size_t kFileChunk = 64u << 10;
// After an answer that closes the connection, input still arriving is read
// and dropped for this long (and at most this much), so that closing with
// unread data does not reset the connection before the client has the answer.
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::size_t kLingerBytes = 1u << 20;
// Pause after an accept error that should pass (no descriptors left, ...).
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// Descriptors kept for the rest of the program (connection_cap).
constexpr std::uint64_t kFixedReserve = 256;

class BodyCharge;

// A request body as it is read: its text, and the share of the server's
// body budget that pays for the text's memory (none in parse_request_bytes,
// where only the body limit applies).
struct ChargedText {
  std::string text;
  BodyCharge* charge = nullptr;
};

// Raises the body's capacity to at least `need` bytes, charging what it
// will hold first: twice what it held, or `need` when more. With a declared
// length (which the parser keeps the body within) it takes the whole length
// at once when that would be half of it or more: all it allocates on the
// way stays under twice the body, and it never holds more than four times
// what arrived. False, and the body unchanged, when the charge cannot grow
// that far.
bool grow_body(ChargedText& body, std::size_t need, const std::optional<std::uint64_t>& declared);

// The body type of the request parser: string_body's reader without its
// reserve() of the declared length. The text grows with the bytes that
// arrive, each growth charged before it is made, so a request that declares
// a megabyte and sends nothing holds nothing.
struct ChargedBody {
  using value_type = ChargedText;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) declared_ = *length;
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t extra = beast::buffer_bytes(buffers);
      std::string& text = body_.text;
      if (extra > text.max_size() / 2 - text.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      if (text.size() + extra > text.capacity() && !grow_body(body_, text.size() + extra, declared_)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
        return 0;
      }
      for (auto b : beast::buffers_range_ref(buffers)) text.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return extra;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
    std::optional<std::uint64_t> declared_;
  };
};

using RequestParser = http::request_parser<ChargedBody>;
using RequestMessage = http::request<ChargedBody>;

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

Request to_request(RequestMessage&& msg, const tcp::endpoint& peer) {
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
  r.body = std::move(msg.body().text);
  r.peer = peer;
  return r;
}

// The answer to a request that could not be read, or 0 to close without one.
unsigned refusal_status(const error_code& ec) {
  // The body budget, or the device's share of it, cannot hold the body.
  if (ec == boost::system::errc::not_enough_memory) return 503;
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
    case 503:
      return text_reply(503, "Server busy");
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

bool expects_continue(const RequestMessage& msg) {
  auto it = msg.find(http::field::expect);
  return msg.version() == 11 && it != msg.end() && iequals(sv(it->value()), "100-continue");
}

// ---- the parse step ---------------------------------------------------------

// A connection's read buffer: a whole head within the header cap and one
// read more.
std::size_t read_buffer_cap(const ServerOptions& o) { return o.header_limit + kReadChunk; }

// Room for the next read into the buffer; 0 when it is full.
std::size_t read_room(const beast::flat_buffer& b) { return std::min(kReadChunk, b.max_size() - b.size()); }

// The reading of one request, one step at a time, from the bytes that have
// arrived in the read buffer. It does no I/O: the connection and
// parse_request_bytes both drive it, reading (or handing over) more bytes
// when it asks.
struct RequestParse {
  explicit RequestParse(const ServerOptions& o) : opts(o) { configure(parser, o); }
  const ServerOptions& opts;
  RequestParser parser;
  std::size_t scanned = 0;  // bytes of the buffer searched for the end of the head
  std::size_t taken = 0;    // bytes the parser took
  bool head_done = false;   // the whole head has arrived (and went to the parser)
  bool continued = false;   // "Expect: 100-continue" looked at
};

struct Step {
  enum Kind { need_more, complete, refuse, send_continue } kind;
  // For refuse: 400, 413, 431 (or 503, see BodyCharge) to answer before
  // closing, or 0 to close without an answer.
  unsigned status = 0;
};

Step parse_step(RequestParse& p, beast::flat_buffer& buffer) {
  const ServerOptions& o = p.opts;
  if (!p.head_done) {
    // The whole head (request line and headers) must arrive within the
    // header cap before it is parsed: the parser alone would count only the
    // part of a head that has not been parsed yet.
    HeadScan scan = scan_head(buffer_text(buffer), p.scanned, o.header_limit);
    if (scan == HeadScan::too_large) return {Step::refuse, refusal_status(http::error::header_limit)};
    if (scan == HeadScan::incomplete) {
      p.scanned = buffer.size();
      return {Step::need_more};
    }
    p.head_done = true;
  }
  error_code ec;
  p.taken += feed(p.parser, buffer, ec);
  if (ec) return {Step::refuse, refusal_status(ec)};
  if (p.parser.is_done()) return {Step::complete};
  // The framing of a chunked body (sizes, extensions, trailers) is bounded too.
  if (p.taken > o.header_limit + framed_body_cap(o))
    return {Step::refuse, refusal_status(http::error::body_limit)};
  if (!p.continued && p.parser.is_header_done()) {
    p.continued = true;
    if (expects_continue(p.parser.get())) return {Step::send_continue};
  }
  // The parser took none of a full buffer (a chunk-size line that never
  // ends): a read into no room would return at once, forever.
  if (read_room(buffer) == 0) return {Step::refuse, refusal_status(http::error::body_limit)};
  return {Step::need_more};
}

// ---- connections --------------------------------------------------------------

// Accept errors after which the listener still works.
bool passing(const error_code& ec) {
  return ec != asio::error::bad_descriptor && ec != asio::error::invalid_argument &&
         ec != asio::error::not_socket && ec != asio::error::operation_not_supported;
}

std::string address_text(const tcp::endpoint& ep) {
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

using AgeHook = bi::list_member_hook<>;

struct Device;

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, tcp::endpoint p) : stream(std::move(s)), peer(p) {}
  beast::tcp_stream stream;
  const tcp::endpoint peer;
  // Emitted to cancel the connection's handler at the end of the stop grace.
  std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();
  // Waiting for the first byte of a request (strand only).
  bool idle = false;

  // Under the server's mutex:
  std::uint64_t id = 0;
  Device* device = nullptr;
  // Chosen to give way to a newcomer; it closes and never becomes protected.
  bool evicted = false;
  // Linked while evictable: into the server's list and its device's list,
  // both in the order the connections became evictable.
  AgeHook by_age;
  AgeHook by_device_age;
};

using AgeList = bi::list<Conn, bi::member_hook<Conn, AgeHook, &Conn::by_age>, bi::constant_time_size<false>>;
using DeviceAgeList =
    bi::list<Conn, bi::member_hook<Conn, AgeHook, &Conn::by_device_age>, bi::constant_time_size<false>>;

// The connections of one peer address.
struct Device {
  std::size_t count = 0;
  DeviceAgeList evictable;
  // Request body bytes its connections hold (under Net::body_mu).
  std::size_t body_held = 0;
};

}  // namespace

std::size_t connection_cap(std::uint64_t open_files) {
  const std::uint64_t fixed = std::min(kFixedReserve, open_files / 2);
  const std::uint64_t cap = (open_files - fixed) * 3 / 4;
  return static_cast<std::size_t>(std::max<std::uint64_t>(cap, 1));
}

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
        max_connections(opts.max_connections ? *opts.max_connections : connection_cap(open_file_limit())),
        per_address(std::max<std::size_t>(opts.max_connections_per_address, 1)),
        io(rt.executor()),
        accept_strand(asio::make_strand(rt.executor())),
        slot_wake(accept_strand, asio::steady_timer::time_point::max()) {}

  const std::shared_ptr<State> state;
  const std::shared_ptr<const RouteEnv> env;
  const ServerOptions opts;
  const std::size_t max_connections;
  const std::size_t per_address;
  const asio::any_io_executor io;
  asio::strand<asio::any_io_executor> accept_strand;
  tcp::acceptor* acceptor = nullptr;    // accept strand only; owned by the accept loop
  asio::steady_timer* grace = nullptr;  // accept strand only; owned by the stop grace
  // Cancelled (on the accept strand) to wake an accept loop that waits for
  // a connection slot; it never expires by itself.
  asio::steady_timer slot_wake;

  // Under state->mu:
  bool accept_done = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Conn>> conns;
  std::unordered_map<asio::ip::address, Device> devices;
  AgeList evictable;            // evictable the longest first
  bool evicting = false;        // a connection chosen to give way has not ended yet
  bool accept_waiting = false;  // the accept loop waits on slot_wake
  std::vector<Completion<>> waiters;

  // The body budget (BodyCharge): the bytes held by all connections, and
  // each device's in its Device.
  std::mutex body_mu;
  std::size_t body_held = 0;  // under body_mu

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

  // Under state->mu: wakes the accept loop when it waits for a slot.
  void wake_accept() {
    if (!accept_waiting) return;
    accept_waiting = false;
    asio::post(accept_strand, [self = shared_from_this()] { self->slot_wake.cancel(); });
  }

  void on_accept_done() {
    std::unique_lock lock(state->mu);
    accept_done = true;
    settle(std::move(lock));
  }

  void on_connection_end(Conn& c) {
    std::unique_lock lock(state->mu);
    if (c.by_age.is_linked()) {
      evictable.erase(evictable.iterator_to(c));
      c.device->evictable.erase(c.device->evictable.iterator_to(c));
    }
    if (c.evicted) evicting = false;
    if (--c.device->count == 0) devices.erase(c.peer.address());
    conns.erase(c.id);
    wake_accept();
    settle(std::move(lock));
  }

  // The connection waits for a request, or its head is arriving: it may give
  // way to a newcomer. Its place in line is kept while it stays evictable.
  void make_evictable(Conn& c) {
    std::lock_guard g(state->mu);
    if (c.evicted || c.by_age.is_linked()) return;
    evictable.push_back(c);
    c.device->evictable.push_back(c);
    wake_accept();
  }

  // The connection's request head is complete: it keeps its slot until its
  // answer is written. False when it was chosen to give way first (it is
  // being closed and must end).
  bool make_protected(Conn& c) {
    std::lock_guard g(state->mu);
    if (c.evicted) return false;
    if (c.by_age.is_linked()) {
      evictable.erase(evictable.iterator_to(c));
      c.device->evictable.erase(c.device->evictable.iterator_to(c));
    }
    return true;
  }

  // Whether the accept loop should wait before taking a newcomer: the server
  // is full and no connection could give way (the loop is woken when one
  // ends or becomes evictable).
  bool must_wait_for_slot() {
    std::lock_guard g(state->mu);
    if (conns.size() < max_connections || (!evictable.empty() && !evicting)) return false;
    accept_waiting = true;
    return true;
  }

  enum class Admission { start, wait, refuse };

  // Under state->mu: closes `victim` on its own strand to make room. It
  // leaves the lists at once, so it cannot become protected any more; its
  // slot is free when it has ended.
  void evict(Conn& victim) {
    victim.evicted = true;
    evictable.erase(evictable.iterator_to(victim));
    victim.device->evictable.erase(victim.device->evictable.iterator_to(victim));
    evicting = true;
    if (auto c = victim.weak_from_this().lock()) {
      log::debug(kTarget, "connection from {} gives way to a newcomer", address_text(c->peer));
      asio::post(c->stream.get_executor(), [c] { c->stream.close(); });
    }
  }

  // Finds the newcomer from `peer` a slot: registers it (start), or makes
  // room for it by closing another connection (wait, then ask again), or
  // finds nothing to close (wait for a slot, or refuse when its own device
  // is at its cap with only protected connections).
  Admission admit(const std::shared_ptr<Conn>& c) {
    std::lock_guard g(state->mu);
    if (evicting) {
      accept_waiting = true;
      return Admission::wait;
    }
    auto device = devices.find(c->peer.address());
    if (device != devices.end() && device->second.count >= per_address) {
      if (device->second.evictable.empty()) return Admission::refuse;
      evict(device->second.evictable.front());
      accept_waiting = true;
      return Admission::wait;
    }
    if (conns.size() >= max_connections) {
      if (!evictable.empty()) evict(evictable.front());
      accept_waiting = true;
      return Admission::wait;
    }
    if (device == devices.end()) device = devices.try_emplace(c->peer.address()).first;
    c->device = &device->second;
    ++c->device->count;
    c->id = next_id++;
    conns.emplace(c->id, c);
    state->connections = conns.size();
    // A new connection is evictable until its first request head is complete.
    evictable.push_back(*c);
    c->device->evictable.push_back(*c);
    return Admission::start;
  }

  void start_connection(std::shared_ptr<Conn> c);
  void stop();
};

namespace {

// Ends the connection's registration however its coroutine ends, also when
// the runtime drops it unfinished or before it ever ran: it is a parameter
// of the coroutine, so it lives in the coroutine's frame from the start.
// Until then no connection is unregistered while still in the server's
// lists.
struct EndGuard {
  EndGuard(std::shared_ptr<Net> n, std::shared_ptr<Conn> c) : net(std::move(n)), conn(std::move(c)) {}
  EndGuard(EndGuard&& o) noexcept : net(std::move(o.net)), conn(std::move(o.conn)) {}
  EndGuard& operator=(EndGuard&&) = delete;
  ~EndGuard() {
    if (net) net->on_connection_end(*conn);
  }
  std::shared_ptr<Net> net;
  std::shared_ptr<Conn> conn;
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

// Writes all of `bufs`; every write that makes progress gets `timeout`
// anew. False when writing failed or stalled.
template <class Buffers>
awaitable<bool> write_all(Conn& c, std::chrono::milliseconds timeout, const Buffers& bufs) {
  beast::buffers_suffix<Buffers> rest(bufs);
  while (beast::buffer_bytes(rest) > 0) {
    c.stream.expires_after(timeout);
    auto [ec, n] = co_await c.stream.async_write_some(rest, kTuple);
    if (ec) co_return false;
    rest.consume(n);
  }
  co_return true;
}

// Up to `want` bytes of the file from `at`; fewer only at its end (it
// shrank) or on a read error.
std::size_t read_file_at(int fd, char* out, std::size_t want, std::uint64_t at) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd, out + got, want - got, static_cast<off_t>(at + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Writes the head, then the file chunk by chunk: each chunk is read on the
// blocking pool (the workers never wait for the disk) into the one buffer
// of this download and written before the next is read. False when the
// file can no longer give the length the head promised, or writing failed.
awaitable<bool> write_file_response(std::shared_ptr<Net> s, std::shared_ptr<Conn> c, std::string head,
                                    std::shared_ptr<const BodyFile> file, std::chrono::milliseconds timeout) {
  auto chunk = std::make_shared<std::vector<char>>(std::min<std::uint64_t>(kFileChunk, file->size()));
  std::uint64_t at = 0;
  bool head_sent = false;
  while (!head_sent || at < file->size()) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk->size(), file->size() - at));
    std::size_t got = 0;
    if (want > 0) {
      auto read = [file, chunk, want, at] { return read_file_at(file->fd(), chunk->data(), want, at); };
      got = co_await run_blocking(s->env->blocking, std::move(read));
      if (got == 0) co_return false;
    }
    std::array<asio::const_buffer, 2> bufs{head_sent ? asio::const_buffer() : asio::buffer(head),
                                           asio::buffer(chunk->data(), got)};
    head_sent = true;
    bool written = co_await write_all(*c, timeout, bufs);
    if (!written) co_return false;
    at += got;
  }
  co_return true;
}

// Writes the answer (without its body for HEAD); false when that failed.
awaitable<bool> write_response(std::shared_ptr<Net> s, std::shared_ptr<Conn> c, Response res, bool keep_alive,
                               bool http10, bool head_only) {
  const std::chrono::milliseconds timeout = s->opts.write_timeout;
  std::string head = response_head(res, keep_alive, http10);
  if (res.file && !head_only) {
    co_return co_await write_file_response(std::move(s), std::move(c), std::move(head), std::move(res.file),
                                           timeout);
  }
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head),
                                         head_only ? asio::const_buffer() : asio::buffer(res.body_view())};
  co_return co_await write_all(*c, timeout, bufs);
}

// A body of at most this many bytes, from a device whose bodies together
// hold at most kSmallDeviceHold, may use the budget's reserve: an answer or
// a sign-in (about 100 bytes) goes through while other devices hold the
// rest of the budget with large bodies.
constexpr std::size_t kSmallBody = 16u << 10;
constexpr std::size_t kSmallDeviceHold = 64u << 10;

// What the body budget allows: no device more than its share, and the
// reserve only for small bodies of devices that hold little.
std::size_t device_share(const ServerOptions& o) { return o.body_budget / 8; }
std::size_t body_reserve(const ServerOptions& o) { return o.body_budget / 8; }

// One request's share of the server's body budget and of its device's,
// given back when it is dropped (also when the connection's coroutine is
// dropped unfinished: it goes before the connection's EndGuard, so its
// Device is still there).
class BodyCharge {
 public:
  BodyCharge(Net& net, Device& device) : net_(net), device_(device) {}
  ~BodyCharge() { release(); }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Raises the share to `bytes`; true when the budget and the device's
  // share can hold that much more. Else false, and the whole share is given
  // back at once: a body that cannot grow is refused, and a body growing
  // beside it on another thread must not meet a budget that still counts it.
  bool grow_to(std::size_t bytes) {
    if (bytes <= held_) return true;
    const std::size_t more = bytes - held_;
    const ServerOptions& o = net_.opts;
    std::lock_guard g(net_.body_mu);
    const std::size_t total = net_.body_held + more;
    const std::size_t device = device_.body_held + more;
    if (device > device_share(o) || total > o.body_budget ||
        (total > o.body_budget - body_reserve(o) && (bytes > kSmallBody || device > kSmallDeviceHold))) {
      give_back();
      return false;
    }
    net_.body_held = total;
    device_.body_held = device;
    held_ = bytes;
    return true;
  }

  void release() {
    if (held_ == 0) return;
    std::lock_guard g(net_.body_mu);
    give_back();
  }

 private:
  // Under net_.body_mu.
  void give_back() {
    net_.body_held -= held_;
    device_.body_held -= held_;
    held_ = 0;
  }

  Net& net_;
  Device& device_;
  std::size_t held_ = 0;
};

bool grow_body(ChargedText& body, std::size_t need, const std::optional<std::uint64_t>& declared) {
  std::string& text = body.text;
  std::size_t want = std::max(need, 2 * text.capacity());
  if (declared && *declared >= need && want >= *declared / 2) want = static_cast<std::size_t>(*declared);
  if (body.charge && !body.charge->grow_to(want)) return false;
  std::string larger;
  larger.reserve(want);
  larger.append(text);
  text.swap(larger);
  // The allocator may round up a small capacity: the charge is what it gave.
  return !body.charge || body.charge->grow_to(text.capacity());
}

// Whether a body of the declared length could ever be held; one that could
// not is refused at its head.
bool could_hold(const ServerOptions& o, const RequestParser& parser) {
  const auto declared = parser.content_length();
  return !declared || *declared <= device_share(o);
}

awaitable<void> run_connection(EndGuard guard) {
  const std::shared_ptr<Net> s = guard.net;
  const std::shared_ptr<Conn> c = guard.conn;
  const ServerOptions& o = s->opts;
  beast::flat_buffer buffer(read_buffer_cap(o));
  bool first = true;

  for (;;) {
    // Between requests the connection may give way to a newcomer.
    s->make_evictable(*c);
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
    c->stream.expires_after(o.request_timeout);

    BodyCharge charge(*s, *c->device);
    RequestParse parse(o);
    parse.parser.get().body().charge = &charge;
    Step step{Step::need_more};
    bool guarded = false, evicted = false;
    for (;;) {
      step = parse_step(parse, buffer);
      if (parse.head_done && !guarded) {
        // The head is complete: the request keeps its slot from here on.
        guarded = true;
        if (!s->make_protected(*c)) {
          evicted = true;
          break;
        }
      }
      if (parse.head_done && step.kind != Step::refuse && !could_hold(o, parse.parser)) {
        step = {Step::refuse, 503};
        break;
      }
      if (step.kind == Step::need_more) {
        auto [rec, n] = co_await c->stream.async_read_some(buffer.prepare(read_room(buffer)), kTuple);
        if (rec) {
          step = {Step::refuse, refusal_status(rec)};
          break;
        }
        buffer.commit(n);
      } else if (step.kind == Step::send_continue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(c->stream, asio::buffer(kContinue), kTuple);
        if (wec) {
          step = {Step::refuse, 0};
          break;
        }
      } else {
        break;
      }
    }
    if (evicted) break;
    if (step.kind == Step::refuse) {
      // What arrived of the body is let go before the answer, and its share
      // of the budget with it.
      std::string().swap(parse.parser.get().body().text);
      charge.release();
      if (step.status) {
        bool written = co_await write_response(s, c, refusal_reply(step.status), false, false, false);
        if (written) co_await linger_close(c);
      }
      break;
    }

    const bool http10 = parse.parser.get().version() == 10;
    const bool head_only = parse.parser.get().method() == http::verb::head;
    bool keep_alive = parse.parser.get().keep_alive();
    Request req = to_request(parse.parser.release(), c->peer);
    Response res = co_await route_request(s->env, std::move(req));
    charge.release();
    keep_alive = keep_alive && !s->state->stopping;
    bool written = co_await write_response(s, c, std::move(res), keep_alive, http10, head_only);
    if (!written) break;
    if (!keep_alive) {
      co_await linger_close(c);
      break;
    }
  }
  c->stream.close();
}

// Owns the listening socket while it accepts. While the server is full and
// no connection can give way it accepts nothing (newcomers wait in the
// listen backlog) until it is woken.
awaitable<void> accept_loop(std::shared_ptr<Net> s, tcp::acceptor acceptor) {
  s->acceptor = &acceptor;
  for (;;) {
    if (s->state->stopping) break;
    if (s->must_wait_for_slot()) {
      co_await s->slot_wake.async_wait(kTuple);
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
    error_code pec;
    const tcp::endpoint peer = socket.remote_endpoint(pec);
    if (pec) continue;  // gone already
    auto c = std::make_shared<Conn>(std::move(socket), peer);
    // The newcomer waits here, holding its socket, while a connection it
    // displaces closes.
    for (;;) {
      if (s->state->stopping) break;
      Net::Admission admission = s->admit(c);
      if (admission == Net::Admission::start) {
        s->start_connection(std::move(c));
        break;
      }
      if (admission == Net::Admission::refuse) {
        log::debug(kTarget, "connection from {} refused: its address holds its cap of busy connections",
                   address_text(peer));
        break;
      }
      co_await s->slot_wake.async_wait(kTuple);
    }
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

void Net::start_connection(std::shared_ptr<Conn> c) {
  auto ex = c->stream.get_executor();
  auto signal = c->cancel;
  asio::co_spawn(ex, run_connection(EndGuard(shared_from_this(), std::move(c))),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr e) {
                   if (e) log::debug(kTarget, "connection ended: {}", error_chain(e));
                 }));
}

void Net::stop() {
  asio::post(accept_strand, [self = shared_from_this()] {
    error_code ignored;
    if (self->acceptor) self->acceptor->close(ignored);
    self->slot_wake.cancel();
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

std::size_t LocalServer::body_bytes_held() const {
  auto net = state_->net.lock();
  if (!net) return 0;
  std::lock_guard g(net->body_mu);
  return net->body_held;
}

std::size_t LocalServer::evictable_connections() const {
  auto net = state_->net.lock();
  if (!net) return 0;
  std::lock_guard g(state_->mu);
  return net->evictable.size();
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
  log::debug(kTarget, "local server takes {} connections at once, {} from one address", net->max_connections,
             net->per_address);
  asio::co_spawn(net->accept_strand, accept_loop(net, std::move(acceptor)), asio::detached);
  return LocalServer(state);
}

ParsedRequest parse_request_bytes(std::string_view bytes, const ServerOptions& options) {
  ParsedRequest out;
  beast::flat_buffer buffer(read_buffer_cap(options));
  RequestParse parse(options);
  for (;;) {
    Step step = parse_step(parse, buffer);
    switch (step.kind) {
      case Step::need_more: {
        if (bytes.empty()) return out;  // the bytes end before the request does
        // As one read from a socket: at most what the buffer has room for.
        const std::size_t n = std::min(read_room(buffer), bytes.size());
        std::memcpy(buffer.prepare(n).data(), bytes.data(), n);
        buffer.commit(n);
        bytes.remove_prefix(n);
        break;
      }
      case Step::send_continue:
        break;
      case Step::refuse:
        out.refusal = step.status;
        return out;
      case Step::complete:
        out.keep_alive = parse.parser.get().keep_alive();
        out.request =
            to_request(parse.parser.release(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 40000));
        return out;
    }
  }
}

}  // namespace vellix::server
