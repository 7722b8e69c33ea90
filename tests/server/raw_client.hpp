#pragma once
// A small blocking HTTP/1.1 client over a raw loopback socket, so that tests
// can send any bytes (raw targets, half requests) and read answers exactly.
// Every wait is bounded.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellix::server::testing {

struct Reply {
  unsigned status = 0;
  std::string head;  // status line and headers as received
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header called `name` (ASCII case ignored), or none.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers are called `name`.
  std::size_t count(std::string_view name) const;
};

// How a RawClient connects.
struct Connect {
  // The source address to bind before connecting ("127.0.0.2": another
  // device on loopback), or empty for the system's choice.
  std::string from;
  // SO_RCVBUF set before connecting (bytes), or 0 for the system's: a small
  // one keeps the kernel from taking up much of an answer it is not read.
  int receive_buffer = 0;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port; throws when that fails.
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  RawClient(std::uint16_t port, const Connect& how, std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends every byte; false when the connection is gone.
  bool send(std::string_view bytes);
  // Reads one answer (head only for an answer to HEAD); none when the
  // connection closes or the time limit passes first.
  std::optional<Reply> read_reply(bool head_request = false);
  // Reads the status line and headers of one answer and leaves its body
  // unread (for read_bytes); none as for read_reply.
  std::optional<Reply> read_head();
  // Up to `max` bytes: those already received, else what one receive gives
  // within `limit`. Empty when the connection closes or nothing arrives.
  std::string read_bytes(std::size_t max, std::chrono::milliseconds limit);
  // Whether the server closes the connection within `limit` (bytes that
  // arrive meanwhile are kept for read_reply).
  bool closed_within(std::chrono::milliseconds limit);
  // Whether no byte arrives within `limit` while the connection stays open.
  bool silent_for(std::chrono::milliseconds limit);

 private:
  std::optional<Reply> read_head_until(std::chrono::steady_clock::time_point end);
  // Reads more into buffer_; 0 on close, -1 on time-out or error.
  long fill(std::chrono::milliseconds limit);
  int fd_ = -1;
  std::chrono::milliseconds limit_;
  std::string buffer_;
};

// One request on a fresh connection.
std::optional<Reply> fetch(std::uint16_t port, std::string_view raw, bool head_request = false);

// "GET {target} HTTP/1.1" with a Host header (and the extra header lines).
std::string get(std::string_view target, std::string_view extra = {});
// A request of any method with a body; the extra header lines end in CRLF.
std::string request(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view extra = {});

}  // namespace vellix::server::testing
