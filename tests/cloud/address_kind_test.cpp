// Which part of the network an address lies in, for IPv4, IPv6 and the IPv6
// forms that carry an IPv4 address, and the kinds a URL's host stands for.

#include "cloud/address_kind.hpp"

#include <gtest/gtest.h>

namespace vellix {
namespace {

using cloud::AddressKind;

TEST(AddressKindTest, EveryLocalRangeAndItsEdges) {
  struct Row {
    const char* text;
    AddressKind kind;
  };
  const Row rows[] = {
      {"8.8.8.8", AddressKind::internet},
      {"192.0.2.10", AddressKind::internet},  // documentation, routed like any other
      {"0.0.0.0", AddressKind::unspecified},
      {"0.255.255.255", AddressKind::unspecified},
      {"127.0.0.1", AddressKind::loopback},
      {"127.255.255.254", AddressKind::loopback},
      {"126.255.255.255", AddressKind::internet},
      {"10.0.0.1", AddressKind::private_net},
      {"172.16.0.1", AddressKind::private_net},
      {"172.31.255.255", AddressKind::private_net},
      {"172.32.0.1", AddressKind::internet},
      {"172.15.255.255", AddressKind::internet},
      {"192.168.1.1", AddressKind::private_net},
      {"192.169.0.1", AddressKind::internet},
      {"169.254.169.254", AddressKind::link_local},
      {"100.64.0.1", AddressKind::shared},
      {"100.127.255.255", AddressKind::shared},
      {"100.128.0.0", AddressKind::internet},
      {"100.63.255.255", AddressKind::internet},
      {"224.0.0.251", AddressKind::multicast},
      {"239.255.255.250", AddressKind::multicast},
      {"240.0.0.1", AddressKind::reserved},
      {"255.255.255.255", AddressKind::reserved},
      {"::", AddressKind::unspecified},
      {"::1", AddressKind::loopback},
      {"::2", AddressKind::unspecified},  // compatible form of 0.0.0.2
      {"2001:4860:4860::8888", AddressKind::internet},
      {"fe80::1", AddressKind::link_local},
      {"febf::1", AddressKind::link_local},
      {"fec0::1", AddressKind::unique_local},
      {"fc00::1", AddressKind::unique_local},
      {"fd12:3456::1", AddressKind::unique_local},
      {"fe00::1", AddressKind::internet},
      {"ff02::fb", AddressKind::multicast},
      // IPv4 carried in IPv6: judged by the IPv4 address.
      {"::ffff:127.0.0.1", AddressKind::loopback},
      {"::ffff:10.1.2.3", AddressKind::private_net},
      {"::ffff:8.8.8.8", AddressKind::internet},
      {"::127.0.0.1", AddressKind::loopback},
      {"64:ff9b::192.168.0.1", AddressKind::private_net},
      {"64:ff9b::8.8.8.8", AddressKind::internet},
      {"2002:7f00:1::", AddressKind::loopback},  // 6to4 of 127.0.0.1
      {"2002:0808:0808::1", AddressKind::internet},
  };
  for (const Row& r : rows) {
    // Puts the address text into any failure raised in this pass.
    SCOPED_TRACE(r.text);
    EXPECT_EQ(cloud::address_kind(r.text), r.kind);
  }
  for (const char* not_an_address : {"", "localhost", "127.0.0.1:80", "[::1]", "1.2.3", "::ffff:999.0.0.1"}) {
    // Text that is not a bare address gives no kind: an empty string, a name, an address with a
    // port, brackets, three parts or an octet over 255.
    EXPECT_EQ(cloud::address_kind(not_an_address), std::nullopt) << not_an_address;
  }
}

TEST(AddressKindTest, TheKindsAUrlsHostStandsFor) {
  // Builds the expected set from a list of kinds.
  auto kinds = [](std::initializer_list<AddressKind> list) {
    cloud::AddressKinds k;
    for (AddressKind a : list) k.add(a);
    return k;
  };
  EXPECT_EQ(cloud::host_address_kinds("http://127.0.0.1:8080/graphql"), kinds({AddressKind::loopback}));
  EXPECT_EQ(cloud::host_address_kinds("https://[::1]:443/graphql"), kinds({AddressKind::loopback}));
  // %25 is the URL-escaped % before a zone; the host, zone and all, is still read as link local.
  EXPECT_EQ(cloud::host_address_kinds("http://[fe80::1%25lo]/"), kinds({AddressKind::link_local}));
  EXPECT_EQ(cloud::host_address_kinds("https://10.0.0.5/graphql"), kinds({AddressKind::private_net}));
  // Like the bare address above, a documentation address in a URL counts as internet.
  EXPECT_EQ(cloud::host_address_kinds("https://192.0.2.10/graphql"), kinds({AddressKind::internet}));
  // A name: the kinds of what it resolves to (from the hosts file here).
  EXPECT_TRUE(cloud::host_address_kinds("http://localhost:1/").has(AddressKind::loopback));
  // Text that is not a URL gives an empty set rather than a failure.
  EXPECT_TRUE(cloud::host_address_kinds("not a url").empty());
}

}  // namespace
}  // namespace vellix
