#pragma once
// Which part of the network an IP address lies in: the internet, or one of
// the ranges that stay inside a computer or a site (loopback, private
// networks, link-local, carrier-grade NAT, unique-local, unspecified,
// multicast and reserved). Content fetched from outside (question pictures)
// may come only from the internet, so that an address chosen by someone
// else cannot reach the computer itself or its local network.
//
// IPv6 forms that carry an IPv4 address (mapped ::ffff:a.b.c.d, compatible
// ::a.b.c.d, NAT64 64:ff9b::/96, 6to4 2002::/16) are judged by that IPv4
// address.
//
// Thread-safety: everything here may be called from any thread.
// host_address_kinds blocks while the name resolves.

#include <sys/socket.h>

#include <bitset>
#include <optional>
#include <string>
#include <string_view>

namespace vellix::cloud {

enum class AddressKind : unsigned {
  internet,
  unspecified,  // 0.0.0.0/8, ::
  loopback,     // 127.0.0.0/8, ::1
  private_net,  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16
  link_local,   // 169.254.0.0/16, fe80::/10
  shared,       // 100.64.0.0/10 (carrier-grade NAT)
  unique_local, // fc00::/7, fec0::/10 (the former site-local)
  multicast,    // 224.0.0.0/4, ff00::/8
  reserved,     // 240.0.0.0/4 with the broadcast address; any family but IPv4 and IPv6
};
inline constexpr std::size_t kAddressKinds = 9;

// A set of kinds.
class AddressKinds {
 public:
  void add(AddressKind k) { bits_.set(static_cast<std::size_t>(k)); }
  bool has(AddressKind k) const { return bits_.test(static_cast<std::size_t>(k)); }
  bool empty() const { return bits_.none(); }
  bool operator==(const AddressKinds&) const = default;

 private:
  std::bitset<kAddressKinds> bits_;
};

// The kind of a socket address of `len` bytes.
AddressKind address_kind(const sockaddr* address, socklen_t len);

// The kind of an address written as text ("10.0.0.1", "::ffff:127.0.0.1");
// none when the text is not an IPv4 or IPv6 address.
std::optional<AddressKind> address_kind(std::string_view text);

// "the internet", "a loopback address", "a private network address", ...
std::string_view address_kind_text(AddressKind kind);

// The address as text, without the port ("127.0.0.1", "::1").
std::string address_text(const sockaddr* address, socklen_t len);

// The kinds of the addresses that the host of `url` stands for: its own
// kind when the host is an address, else the kinds of every address the
// name resolves to. Empty when the URL has no host or the name does not
// resolve.
AddressKinds host_address_kinds(const std::string& url);

}  // namespace vellix::cloud
