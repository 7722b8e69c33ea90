#pragma once
// The load generators' client side: simulated devices on loopback, the
// kept-alive connection a browser keeps to the learner server, and the
// threads that run a load.
//
// Linux routes all of 127.0.0.0/8 to the loopback interface, so a client
// socket bound to 127.a.b.c before it connects reaches the server as a
// device of its own, as the phones of a room would.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http_reply.hpp"
#include "runtime/runtime.hpp"

namespace vellix::bench {

using tcp = boost::asio::ip::tcp;
using Steady = std::chrono::steady_clock;

// ---- devices ------------------------------------------------------------------

// The loopback address of simulated device `index`: 127.1.0.1, 127.1.0.2,
// ..., 127.1.0.254, 127.1.1.1, ... (never 127.0.x.x, no .0 or .255 ending).
inline boost::asio::ip::address_v4 device_address(std::uint32_t index) {
  const std::uint32_t c = 1 + index % 254;
  const std::uint32_t b = (index / 254) % 256;
  const std::uint32_t a = 1 + index / (254 * 256);
  return boost::asio::ip::address_v4((127u << 24) | (a << 16) | (b << 8) | c);
}

// Hands out device addresses, each once. Not thread-safe.
class Devices {
 public:
  boost::asio::ip::address_v4 next() { return device_address(next_++); }

  // Source addresses for `connections` connections, at most `per_device` of
  // them from one device.
  std::vector<boost::asio::ip::address_v4> spread(std::size_t connections, std::size_t per_device = 16) {
    std::vector<boost::asio::ip::address_v4> out;
    for (std::size_t i = 0; i < connections; ++i) {
      if (i % per_device == 0)
        out.push_back(next());
      else
        out.push_back(out.back());
    }
    return out;
  }

 private:
  std::uint32_t next_ = 0;
};

// Opens `socket` from `source` (the port chosen at connect) and connects it
// to `to`. The socket may stay open after a failure; the caller closes it.
inline awaitable<boost::system::error_code> connect_from(tcp::socket& socket,
                                                         boost::asio::ip::address_v4 source,
                                                         tcp::endpoint to) {
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (ec) co_return ec;
  int one = 1;
  ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  socket.bind(tcp::endpoint(source, 0), ec);
  if (ec) co_return ec;
  auto [cec] = co_await socket.async_connect(to, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return cec;
}

// ---- a kept-alive connection --------------------------------------------------

// One connection of a device to the server, kept alive between requests
// and opened again, as a browser does, when the server has closed it: an
// idle connection found closed is replaced before the request is sent, and
// a request that fails on a reused connection before any byte of its reply
// arrived is sent once more on a new one. A request that still gets no
// reply counts as failed. One request at a time; not thread-safe.
class KeptAlive {
 public:
  KeptAlive(boost::asio::any_io_executor ex, boost::asio::ip::address_v4 source, tcp::endpoint to)
      : socket_(std::move(ex)), source_(source), to_(to) {}

  struct Outcome {
    unsigned status = 0;         // 0: no reply
    std::size_t reconnects = 0;  // connections opened again because the server had closed one
  };

  // Sends the whole request `raw` and reads its reply (its body into
  // `body` when one is given). `raw` and `body` outlive the call.
  awaitable<Outcome> exchange(const std::string& raw, std::string* body = nullptr) {
    constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    Outcome out;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (kept_alive_ && peer_closed()) {
        close();
        ++out.reconnects;
      }
      const bool reused = kept_alive_;
      if (!socket_.is_open()) {
        boost::system::error_code cec = co_await connect_from(socket_, source_, to_);
        if (cec) {
          close();
          co_return out;
        }
      }
      auto [wec, wn] = co_await boost::asio::async_write(socket_, boost::asio::buffer(raw), kTuple);
      ReplyRead reply;
      if (!wec) reply = co_await read_reply(socket_, buf_, body);
      if (!wec && !reply.ec) {
        kept_alive_ = true;
        out.status = reply.status;
        co_return out;
      }
      const bool nothing_back = wec || !reply.any_byte;
      close();
      if (!reused || !nothing_back) co_return out;
      ++out.reconnects;
    }
    co_return out;
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    buf_.clear();
    kept_alive_ = false;
  }

 private:
  // Whether the server has closed the idle connection (or sent something
  // unasked, which ends it too).
  bool peer_closed() {
    char c;
    ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  tcp::socket socket_;
  boost::asio::ip::address_v4 source_;
  tcp::endpoint to_;
  std::string buf_;
  bool kept_alive_ = false;  // a reply came on this connection and it is still open
};

// ---- the threads of a load ------------------------------------------------------

// Runs an io_context on threads of this process until finish(): the load's
// tasks may be spawned before or while it runs.
class LoadThreads {
 public:
  LoadThreads(boost::asio::io_context& io, unsigned threads) : io_(io), guard_(io.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([&io] { io.run(); });
  }
  LoadThreads(const LoadThreads&) = delete;
  LoadThreads& operator=(const LoadThreads&) = delete;
  ~LoadThreads() {
    finish([] { return true; }, Steady::now());
  }

  // Waits until `done()` holds (checked every 20 ms) or `deadline` passes,
  // then stops the io_context and joins its threads; tasks still suspended
  // then are abandoned (destroyed with the io_context).
  void finish(const std::function<bool()>& done, Steady::time_point deadline) {
    while (!threads_.empty() && !done() && Steady::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace vellix::bench
