#include "crypto/seal.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/base64.hpp"
#include "crypto/key_of.hpp"
#include "crypto/machine_identity.hpp"

namespace vellix::crypto {
namespace {

using testing::key_of;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(SealTest, SealedValuesOpenOnlyWhole) {
  const Key32 key = key_of(1);
  for (std::string_view plain : {std::string_view(""), std::string_view("x"),
                                 std::string_view("a cloud token"), std::string_view("\0\xff\x01", 3)}) {
    auto sealed = seal(key, plain);
    ASSERT_EQ(sealed.size(), plain.size() + 28);
    EXPECT_EQ(open_sealed(key, sealed), bytes(plain));

    // One changed bit anywhere (nonce, ciphertext or tag) and it does not open.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      auto damaged = sealed;
      damaged[i] ^= 0x01;
      EXPECT_EQ(open_sealed(key, damaged), std::nullopt) << "byte " << i << " of " << sealed.size();
    }
    EXPECT_EQ(open_sealed(key_of(2), sealed), std::nullopt) << "wrong key";
    auto shortened = sealed;
    shortened.pop_back();
    EXPECT_EQ(open_sealed(key, shortened), std::nullopt);
  }
  const std::vector<std::uint8_t> empty;
  EXPECT_EQ(open_sealed(key, empty), std::nullopt);
  EXPECT_EQ(open_sealed(key, std::vector<std::uint8_t>(12, 0)), std::nullopt);
  EXPECT_EQ(open_sealed(key, std::vector<std::uint8_t>(27, 0)), std::nullopt);
}

TEST(SealTest, EachSealHasAFreshNonceAndTheFormatIsTheStandardCipher) {
  const Key32 key = key_of(7);
  auto a = seal(key, "same");
  auto b = seal(key, "same");
  EXPECT_NE(a, b);
  EXPECT_NE(std::vector(a.begin(), a.begin() + 12), std::vector(b.begin(), b.begin() + 12));
  EXPECT_EQ(open_sealed(key, a), bytes("same"));
  EXPECT_EQ(open_sealed(key, b), bytes("same"));

  // nonce || ciphertext || tag as libsodium's ChaCha20-Poly1305 IETF gives it
  // with no associated data.
  std::vector<std::uint8_t> ct(4 + 16);
  unsigned long long n = 0;
  const std::string plain = "same";
  crypto_aead_chacha20poly1305_ietf_encrypt(ct.data(), &n,
                                            reinterpret_cast<const unsigned char*>(plain.data()),
                                            plain.size(), nullptr, 0, nullptr, a.data(), key.data());
  EXPECT_EQ(std::vector(a.begin() + 12, a.end()), ct);
}

TEST(SigningKeyTest, PublicKeyAndSignaturesMatchAnIndependentEd25519) {
  // Seed 00 01 .. 1f. Public key and signature computed with OpenSSL:
  //   printf '302e020100300506032b657004220420000102...1e1f' | xxd -r -p > seed.der
  //   openssl pkey -inform DER -in seed.der -pubout -outform DER | tail -c 32 | base64
  //   printf 'signed text' > m.txt
  //   openssl pkeyutl -sign -inkey seed.der -keyform DER -rawin -in m.txt | base64 -w0
  auto key = SigningKey::from_seed(key_of(0));
  EXPECT_EQ(base64_encode(key.public_key()), "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=");
  EXPECT_EQ(base64_encode(key.sign("signed text")),
            "aHWENUzzmWx6rP3ed4/gdeaYvlfxIgcYcaZ78qxbIqG8kkTl0xywgyFvmZiSFzGHgB6CDHx/NlI9B7eR4+ljCA==");
  auto moved = std::move(key);
  EXPECT_EQ(base64_encode(moved.public_key()), "A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=");
}

class FakeMachine final : public MachineIdentity {
 public:
  std::optional<std::string> platform, host;
  std::optional<std::string> platform_id() override { return platform; }
  std::optional<std::string> host_name() override { return host; }
};

TEST(DeviceIdTest, MatchesSha256OfTheIdentityTextAndFallsBackInOrder) {
  // printf 'vellix|0123456789abcdef0123456789abcdef|A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=' \
  //   | sha256sum | cut -c1-32
  // printf 'vellix|unknown-machine|A6EHv/POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg=' | sha256sum | cut -c1-32
  const auto pk = SigningKey::from_seed(key_of(0)).public_key();
  EXPECT_EQ(device_id(pk, "0123456789abcdef0123456789abcdef"), "de001a04c27812dda0fb9c85ef973d69");
  EXPECT_EQ(device_id(pk, "unknown-machine"), "d789efc800a8188b088412bdbbfb340b");

  FakeMachine m;
  m.platform = "0123456789abcdef0123456789abcdef";
  m.host = "lab-04";
  EXPECT_EQ(machine_identifier(m), "0123456789abcdef0123456789abcdef");
  m.platform.reset();
  EXPECT_EQ(machine_identifier(m), "lab-04");
  m.host = "";
  EXPECT_EQ(machine_identifier(m), "");
  m.host.reset();
  EXPECT_EQ(machine_identifier(m), "unknown-machine");
}

}  // namespace
}  // namespace vellix::crypto
