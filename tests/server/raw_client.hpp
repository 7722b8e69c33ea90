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

class RawClient {
 public:
  // Connects to 127.0.0.1:port; throws when that fails.
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // Sends every byte; false when the connection is gone.
  bool send(std::string_view bytes);
  // Reads one answer (head only for an answer to HEAD); none when the
  // connection closes or the time limit passes first.
  std::optional<Reply> read_reply(bool head_request = false);
  // Whether the server closes the connection within `limit` (bytes that
  // arrive meanwhile are kept for read_reply).
  bool closed_within(std::chrono::milliseconds limit);
  // Whether no byte arrives within `limit` while the connection stays open.
  bool silent_for(std::chrono::milliseconds limit);

 private:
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
