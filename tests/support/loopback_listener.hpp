#pragma once
// A listening socket on 127.0.0.1 at a free port, for a server under test.

#include <boost/asio/ip/tcp.hpp>

#include "runtime/runtime.hpp"

namespace vellix::testing {

inline boost::asio::ip::tcp::acceptor loopback_listener(Runtime& rt, int backlog = 128) {
  using boost::asio::ip::tcp;
  tcp::acceptor acc(rt.executor());
  acc.open(tcp::v4());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
  acc.listen(backlog);
  return acc;
}

}  // namespace vellix::testing
