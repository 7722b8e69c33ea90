// The only translation unit of the fake cloud that includes Boost.Beast.
#include "fake_cloud/server.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <ctime>
#include <thread>

namespace vellix::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
template <class T>
using awaitable = asio::awaitable<T>;

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), written without the locale.
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Builds the status line and headers as one string. A set bad_date wins over date, and with
// neither there is no Date header. Content-Length always gives the full body size, even for a cut
// reply.
std::string reply_head(const HttpOut& out, bool keep_alive) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", out.status,
                  std::string_view(http::obsolete_reason(static_cast<http::status>(out.status))));
  head += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", out.content_type, out.body.size());
  if (out.bad_date) {
    head += fmt::format("Date: {}\r\n", *out.bad_date);
  } else if (out.date) {
    head += fmt::format("Date: {}\r\n", http_date());
  }
  if (out.status == 405) head += "Allow: POST\r\n";
  if (out.location) head += fmt::format("Location: {}\r\n", *out.location);
  head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return head;
}

// A zero or negative pause returns without a timer, so the coroutine does not suspend.
awaitable<void> pause(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

struct Server::Impl {
  Handler handler;
  std::optional<asio::ssl::context> ssl;  // outlives the connections
  asio::io_context io;
  // Declared after io, so the io_context it is bound to already exists when it is built.
  tcp::acceptor acceptor{io};
  std::thread thread;

  template <class Stream>
  awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      // A new parser for each request, since a Beast parser reads one message. The buffer lives
      // outside the loop because it may already hold bytes of the next request on the same
      // connection.
      http::request_parser<http::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(64 * 1024 * 1024);
      co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
      const auto& req = parser.get();
      HttpIn in;
      in.method = std::string(req.method_string());
      in.target = std::string(req.target());
      for (const auto& field : req)
        in.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      in.body = req.body();
      // Taken from the HTTP version and any Connection header of the request.
      const bool keep = req.keep_alive();

      HttpOut out = handler(in);
      // A cut reply always ends the connection. With an 11-byte body, the head still says 11 but
      // only 5 bytes are sent before the close.
      const bool keep_open = keep && !out.cut;
      co_await pause(out.delay);
      while (out.hold && !out.hold->load()) co_await pause(std::chrono::milliseconds(2));
      std::string head = reply_head(out, keep_open);
      const std::size_t body_len = out.cut ? out.body.size() / 2 : out.body.size();
      // With a stall, head and body go in two writes with the pause between. Otherwise they go in
      // one write, so they leave together.
      if (out.stall.count() > 0) {
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        co_await pause(out.stall);
        co_await asio::async_write(stream, asio::buffer(out.body.data(), body_len), asio::use_awaitable);
      } else {
        head.append(out.body, 0, body_len);
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
      }
      if (!keep_open) co_return;
    }
  }

  // Every failure is caught here, which is why the detached spawn of a session never sees an
  // exception.
  awaitable<void> session(tcp::socket socket) {
    try {
      if (ssl) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        co_await serve(std::move(stream));
      } else {
        co_await serve(std::move(socket));
      }
    } catch (const std::exception&) {
      // The client went away, timed out, refused the certificate or sent
      // something that does not parse: the connection just ends.
    }
  }

  // Each accepted socket gets its own coroutine. Only one thread runs io, so the handler is called
  // for one request at a time.
  awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // As a real server does: a reply's last bytes go out at once, not held
      // back until the client acknowledges the ones before.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

Server::Server(Handler handler, std::optional<TlsFiles> tls, const std::string& bind_address)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain_file(tls->certificate.string());
    impl_->ssl->use_private_key_file(tls->private_key.string(), asio::ssl::context::pem);
  }
  // Port 0 lets the system pick a free port; port() reads it back from the bound acceptor.
  tcp::endpoint at(asio::ip::make_address_v4(bind_address), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen(128);
  Impl* self = impl_.get();
  // Spawned before the thread starts, so io.run has pending work and does not return at once.
  asio::co_spawn(self->io, self->accept_loop(), asio::detached);
  self->thread = std::thread([self] { self->io.run(); });
}

// Stopping first makes io.run return, so the join can finish. The acceptor is closed only after
// the thread has ended, so it is never touched from two threads.
Server::~Server() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

// Reports the port the system chose, since the bind asked for port 0.
std::uint16_t Server::port() const { return impl_->acceptor.local_endpoint().port(); }

bool Server::tls() const { return impl_->ssl.has_value(); }

}  // namespace vellix::fake
