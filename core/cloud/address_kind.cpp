/*
 * Sorts IP addresses into the kinds of network they lie in, for socket addresses, address text and
 * the host of a URL. Every path ends in ipv4_kind or ipv6_kind: address_kind copies the raw bytes
 * out of the input, and ipv6_kind hands any IPv6 form that carries an IPv4 address back to
 * ipv4_kind. host_address_kinds parses the URL with libcurl and then either judges a literal host
 * directly or resolves the name, collecting the kind of each address into one set.
 */
#include "cloud/address_kind.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>

namespace vellix::cloud {
namespace {

AddressKind ipv4_kind(std::uint32_t a) {  // host byte order
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x00000000, 8)) return AddressKind::unspecified;
  if (in(0x7f000000, 8)) return AddressKind::loopback;
  if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16)) return AddressKind::private_net;
  if (in(0xa9fe0000, 16)) return AddressKind::link_local;
  if (in(0x64400000, 10)) return AddressKind::shared;
  if (in(0xe0000000, 4)) return AddressKind::multicast;
  if (in(0xf0000000, 4)) return AddressKind::reserved;
  return AddressKind::internet;
}

std::uint32_t ipv4_at(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

AddressKind ipv6_kind(const std::array<std::uint8_t, 16>& b) {
  auto zero = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
      if (b[i] != 0) return false;
    return true;
  };
  if (zero(0, 16)) return AddressKind::unspecified;
  if (zero(0, 15) && b[15] == 1) return AddressKind::loopback;
  // Forms that carry an IPv4 address: mapped, compatible, NAT64, 6to4.
  if (zero(0, 10) && b[10] == 0xff && b[11] == 0xff) return ipv4_kind(ipv4_at(&b[12]));
  if (zero(0, 12)) return ipv4_kind(ipv4_at(&b[12]));
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(4, 12)) return ipv4_kind(ipv4_at(&b[12]));
  // For 6to4, the IPv4 address sits in bytes 2 to 5, straight after the 2002 prefix.
  if (b[0] == 0x20 && b[1] == 0x02) return ipv4_kind(ipv4_at(&b[2]));
  if (b[0] == 0xff) return AddressKind::multicast;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressKind::link_local;
  // fe with the top two bits of the second byte set is fec0::/10, judged as unique-local.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return AddressKind::unique_local;
  // Masking the low bit makes this match both fc and fd, which is all of fc00::/7.
  if ((b[0] & 0xfe) == 0xfc) return AddressKind::unique_local;
  return AddressKind::internet;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

// A null address, one of another family, or one shorter than its family's struct comes out as
// reserved.
AddressKind address_kind(const sockaddr* address, socklen_t len) {
  if (address == nullptr) return AddressKind::reserved;
  if (address->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    // Copying into a local struct means the caller's buffer is never read through a cast pointer
    // with the wrong alignment, and the length test above ensures it holds that many bytes.
    std::memcpy(&v4, address, sizeof v4);
    return ipv4_kind(ntohl(v4.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
    return ipv6_kind(bytes);
  }
  return AddressKind::reserved;
}

std::optional<AddressKind> address_kind(std::string_view text) {
  // Copied so that inet_pton gets a NUL-terminated string, which a string_view need not be.
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return ipv4_kind(ntohl(v4.s_addr));
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return ipv6_kind(v6);
  return std::nullopt;
}

std::string_view address_kind_text(AddressKind kind) {
  switch (kind) {
    case AddressKind::internet:
      return "the internet";
    case AddressKind::unspecified:
      return "an unspecified address";
    case AddressKind::loopback:
      return "a loopback address";
    case AddressKind::private_net:
      return "a private network address";
    case AddressKind::link_local:
      return "a link-local address";
    case AddressKind::shared:
      return "a carrier-grade NAT address";
    case AddressKind::unique_local:
      return "a unique-local address";
    case AddressKind::multicast:
      return "a multicast address";
    case AddressKind::reserved:
      return "a reserved address";
  }
  // Reached only by a value outside the enumerators.
  return "a reserved address";
}

std::string address_text(const sockaddr* address, socklen_t len) {
  // INET6_ADDRSTRLEN is large enough for the text of either family.
  char buf[INET6_ADDRSTRLEN] = {0};
  if (address && address->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4{};
    std::memcpy(&v4, address, sizeof v4);
    if (inet_ntop(AF_INET, &v4.sin_addr, buf, sizeof buf)) return buf;
  } else if (address && address->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    if (inet_ntop(AF_INET6, &v6.sin6_addr, buf, sizeof buf)) return buf;
  }
  return "an address of another family";
}

AddressKinds host_address_kinds(const std::string& url) {
  AddressKinds kinds;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // A URL libcurl cannot parse, or one without a host, gives an empty set.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return kinds;
  char* raw_host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK || raw_host == nullptr) return kinds;
  std::string host(raw_host);
  curl_free(raw_host);
  // Removes the brackets around an IPv6 host, and below any zone after '%', so that inet_pton can
  // read the literal.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);

  // A literal address is judged without any name lookup and yields exactly one kind.
  if (std::optional<AddressKind> literal = address_kind(host)) {
    kinds.add(*literal);
    return kinds;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // SOCK_STREAM keeps getaddrinfo from listing each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return kinds;
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
  // Every resolved address is added, so a name that resolves to both an internet and a loopback
  // address yields both kinds.
  for (const addrinfo* a = found; a; a = a->ai_next) kinds.add(address_kind(a->ai_addr, a->ai_addrlen));
  return kinds;
}

}  // namespace vellix::cloud
