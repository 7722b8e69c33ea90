#pragma once
// The fake cloud's HTTP server: HTTP/1.1 (or HTTPS) on an IPv4 address
// (127.0.0.1 unless told) at a port the system picks, on one thread of its
// own. It reads each request whole
// (headers up to 64 KiB, body up to 64 MiB), asks the handler for the reply
// and writes it as the plan says (delays, a stall after the headers, a body
// cut short).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "fake_cloud/fake_cloud.hpp"
#include "fake_cloud/logic.hpp"

namespace vellix::fake {

class Server {
 public:
  // Called on the server thread, one request at a time per connection.
  using Handler = std::function<HttpOut(const HttpIn&)>;

  // Binds and starts serving; throws when the port cannot be bound or the
  // certificate does not load.
  Server(Handler handler, std::optional<TlsFiles> tls, const std::string& bind_address = "127.0.0.1");
  // Stops serving; connections in flight are cut off.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  bool tls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellix::fake
