/*
 * A blocking IPv4 client for tests: one TCP connection to the server on loopback, raw request
 * bytes out, replies parsed from its own `buffer_`. `fill` is the only step that reads the socket,
 * adding at most 16 KiB per poll-guarded `recv`. `read_head_until`, `read_reply` and `read_bytes`
 * take bytes from the front of `buffer_`, so bytes past one reply wait for the next call, and
 * several requests can share one connection. `Reply` keeps the head text and its headers in order,
 * and header lookups ignore ASCII case. `get` and `request` build the request text.
 */
#include "server/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace vellix::server::testing {

namespace {

// Only ASCII A to Z is folded, so "content-length" matches "Content-Length". Sizes are compared
// first, so a prefix never matches.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Gives the first header of that name in the order received; `count` shows whether a name was
// repeated.
std::optional<std::string> Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequal(n, name)) return v;
  return std::nullopt;
}

std::size_t Reply::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += iequal(h.first, name);
  return n;
}

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds limit) : RawClient(port, Connect{}, limit) {}

RawClient::RawClient(std::uint16_t port, const Connect& how, std::chrono::milliseconds limit) : limit_(limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  // Closes the socket before throwing, because a constructor that throws never runs the
  // destructor.
  auto fail = [this](const char* step) {
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(step);
  };
  // Set before connect, so the smaller window applies from the handshake on.
  if (how.receive_buffer > 0 &&
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &how.receive_buffer, sizeof how.receive_buffer) != 0)
    fail("receive buffer");
  // Binds a chosen source address with port zero, so the kernel picks the port. Each 127.0.0.x
  // address then passes for a separate device.
  if (!how.from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, how.from.c_str(), &local.sin_addr) != 1) fail("source address");
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("connect");
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. EINTR
    // is retried, and a partial write sends the rest.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns -1 on a timeout or a failed poll or recv, 0 when the peer closed, and otherwise the
// count of bytes added to `buffer_`.
long RawClient::fill(std::chrono::milliseconds limit) {
  pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(limit.count()));
  if (r <= 0) return -1;
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // A reset counts as closed, so `closed_within` treats it like an orderly close.
  if (n < 0) return errno == ECONNRESET ? 0 : -1;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return n;
}

std::optional<Reply> RawClient::read_head() { return read_head_until(std::chrono::steady_clock::now() + limit_); }

std::optional<Reply> RawClient::read_head_until(std::chrono::steady_clock::time_point end) {
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  };
  std::size_t head_end;
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    // Each wait gets only the time left before the shared `end`, so several fills never run past
    // it.
    if (left().count() <= 0 || fill(left()) <= 0) return std::nullopt;
  }
  Reply r;
  r.head = buffer_.substr(0, head_end + 4);
  std::string_view head = r.head;
  std::size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  if (status_line.size() < 12) return std::nullopt;
  // Takes the code from bytes 9 to 11 of the status line, for example "HTTP/1.1 429 Too Many
  // Requests" gives 429.
  std::from_chars(status_line.data() + 9, status_line.data() + 12, r.status);
  std::size_t at = line_end + 2;
  while (at < head_end) {
    std::size_t e = head.find("\r\n", at);
    std::string_view line = head.substr(at, e - at);
    std::size_t colon = line.find(':');
    // The value is everything after the first colon, with leading spaces dropped and trailing ones
    // kept.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    at = e + 2;
  }
  // Only the head is consumed. Body bytes already received stay for `read_reply` or `read_bytes`.
  buffer_.erase(0, head_end + 4);
  return r;
}

// One deadline covers both head and body. The body length comes only from Content-Length, or is 0
// without it. HEAD replies and 100 Continue take no body, even when they announce a length.
std::optional<Reply> RawClient::read_reply(bool head_request) {
  auto end = std::chrono::steady_clock::now() + limit_;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  };
  std::optional<Reply> r = read_head_until(end);
  if (!r) return std::nullopt;
  std::size_t length = 0;
  if (auto cl = r->header("Content-Length")) std::from_chars(cl->data(), cl->data() + cl->size(), length);
  if (head_request || r->status == 100) length = 0;
  while (buffer_.size() < length) {
    if (left().count() <= 0 || fill(left()) <= 0) return std::nullopt;
  }
  r->body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return r;
}

// Buffered bytes go out first, up to `max`. `fill` runs once, only when the buffer is empty, and
// an empty string means timeout or close.
std::string RawClient::read_bytes(std::size_t max, std::chrono::milliseconds limit) {
  if (buffer_.empty() && fill(limit) <= 0) return {};
  std::string out = buffer_.substr(0, max);
  buffer_.erase(0, out.size());
  return out;
}

// True only if the peer closes before `limit`. Data that arrives meanwhile is kept in the buffer
// and the wait goes on.
bool RawClient::closed_within(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    long n = fill(left);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

bool RawClient::silent_for(std::chrono::milliseconds limit) {
  std::size_t before = buffer_.size();
  long n = fill(limit);
  // A close returns 0 from `fill`, so it does not count as silence.
  return n < 0 && buffer_.size() == before;
}

std::optional<Reply> fetch(std::uint16_t port, std::string_view raw, bool head_request) {
  RawClient c(port);
  if (!c.send(raw)) return std::nullopt;
  return c.read_reply(head_request);
}

// `extra` must end each of its header lines with CRLF itself; the final CRLF closes the head.
std::string get(std::string_view target, std::string_view extra) {
  std::string out = "GET ";
  out += target;
  out += " HTTP/1.1\r\nHost: test\r\n";
  out += extra;
  out += "\r\n";
  return out;
}

std::string request(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view extra) {
  std::string out(method);
  out += " ";
  out += target;
  out += " HTTP/1.1\r\nHost: test\r\n";
  out += extra;
  // Content-Length is always sent, 0 for an empty body.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

}  // namespace vellix::server::testing
