#pragma once
// The load generators' reply reader: one HTTP/1.1 reply framed by its
// Content-Length, read from a keep-alive connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/system/error_code.hpp>
#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"

namespace vellix::bench {

struct ReplyRead {
  boost::system::error_code ec;  // set when reading failed; status is then 0
  unsigned status = 0;           // 0 also for a reply without a readable status
};

// Reads the next reply from `socket` into `buf` and removes it from `buf`,
// leaving any bytes after it. The caller owns both and awaits this call, so
// they outlive it.
inline awaitable<ReplyRead> read_reply(boost::asio::ip::tcp::socket& socket, std::string& buf) {
  constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [rec, head] =
      co_await boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
  if (rec) co_return ReplyRead{rec, 0};
  std::string_view h(buf.data(), head);
  std::size_t length = 0;
  if (auto at = h.find("Content-Length: "); at != std::string_view::npos)
    std::from_chars(h.data() + at + 16, h.data() + h.size(), length);
  unsigned status = 0;
  if (h.size() >= 12) std::from_chars(h.data() + 9, h.data() + 12, status);
  if (buf.size() < head + length) {
    auto [bec, bn] =
        co_await boost::asio::async_read(socket, boost::asio::dynamic_buffer(buf),
                                         boost::asio::transfer_exactly(head + length - buf.size()), kTuple);
    if (bec) co_return ReplyRead{bec, 0};
  }
  buf.erase(0, head + length);
  co_return ReplyRead{{}, status};
}

}  // namespace vellix::bench
