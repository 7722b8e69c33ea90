#pragma once
// The load generators' HTTP/1.1: the requests they send and the reader of
// one reply framed by its Content-Length, read from a keep-alive connection.

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/system/error_code.hpp>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"

namespace vellix::bench {

inline std::string get_request(std::uint16_t port, std::string_view target, std::string_view token = {}) {
  std::string auth = token.empty() ? std::string() : fmt::format("Authorization: Bearer {}\r\n", token);
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: bench\r\nAccept: */*\r\n{}\r\n",
                     target, port, auth);
}

inline std::string post_request(std::uint16_t port, std::string_view target, std::string_view token,
                                std::string_view body) {
  std::string auth = token.empty() ? std::string() : fmt::format("Authorization: Bearer {}\r\n", token);
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: bench\r\n{}Content-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      target, port, auth, body.size(), body);
}

struct ReplyHead {
  unsigned status = 0;  // 0 for a reply without a readable status
  std::size_t content_length = 0;
};

// The status and Content-Length of a reply head (status line and headers,
// as this server writes them).
inline ReplyHead parse_reply_head(std::string_view head) {
  ReplyHead r;
  if (auto at = head.find("Content-Length: "); at != std::string_view::npos)
    std::from_chars(head.data() + at + 16, head.data() + head.size(), r.content_length);
  if (head.size() >= 12) std::from_chars(head.data() + 9, head.data() + 12, r.status);
  return r;
}

struct ReplyRead {
  boost::system::error_code ec;  // set when reading failed; status is then 0
  unsigned status = 0;           // 0 also for a reply without a readable status
  bool any_byte = false;         // whether any byte of the reply arrived
};

// Reads the next reply from `socket` into `buf` and removes it from `buf`,
// leaving any bytes after it; its body goes to `body` when one is given.
// The caller owns all three and awaits this call, so they outlive it.
inline awaitable<ReplyRead> read_reply(boost::asio::ip::tcp::socket& socket, std::string& buf,
                                       std::string* body = nullptr) {
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  const std::size_t had = buf.size();
  auto [rec, head] =
      co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
  if (rec) co_return ReplyRead{rec, 0, buf.size() > had};
  ReplyHead h = parse_reply_head(std::string_view(buf.data(), head));
  if (buf.size() < head + h.content_length) {
    auto [bec, bn] = co_await boost::asio::async_read(
        socket, boost::asio::dynamic_buffer(buf),
        boost::asio::transfer_exactly(head + h.content_length - buf.size()), kTuple);
    if (bec) co_return ReplyRead{bec, 0, true};
  }
  if (body) body->assign(buf, head, h.content_length);
  buf.erase(0, head + h.content_length);
  co_return ReplyRead{{}, h.status, true};
}

}  // namespace vellix::bench
