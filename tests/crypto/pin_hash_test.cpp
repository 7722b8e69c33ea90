/*
 * Checks PIN hashing and verification in Argon2 PHC string form. hash_pin makes a freshly salted
 * argon2id string with fixed costs. verify_pin also accepts strings that libargon2 made with other
 * variants, versions and costs, and returns false, without throwing, for anything malformed, out
 * of range or not Argon2. libargon2_encoded builds these reference strings with one lane,
 * independently of hash_pin.
 */
#include "crypto/pin_hash.hpp"

#include <argon2.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vellix::crypto {
namespace {

// A PHC string made by libargon2 itself, with settings of the test's choosing.
std::string libargon2_encoded(argon2_type type, std::uint32_t version, std::uint32_t m, std::uint32_t t,
                              const std::string& pin, const std::string& salt, std::size_t hash_len = 32) {
  std::vector<char> out(256);
  // argon2_hash writes a NUL-terminated encoded string into out, so returning out.data() copies it
  // up to the NUL.
  int rc = argon2_hash(t, m, 1, pin.data(), pin.size(), salt.data(), salt.size(), nullptr, hash_len,
                       out.data(), out.size(), type, version);
  EXPECT_EQ(rc, ARGON2_OK) << argon2_error_message(rc);
  return out.data();
}

TEST(PinHashTest, HashesAreFreshPhcStringsThatVerify) {
  const std::string a = hash_pin("4821");
  const std::string b = hash_pin("4821");
  // Each call uses a new salt, so hashing the same PIN twice gives different strings.
  EXPECT_NE(a, b);
  for (const auto& h : {a, b}) {
    // 97 = 31 characters of prefix, then 22 characters of unpadded Base64 for a 16-byte salt, one
    // '$', and 43 characters for a 32-byte hash.
    EXPECT_EQ(h.size(), 97u) << h;
    EXPECT_EQ(h.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << h;
    EXPECT_TRUE(verify_pin("4821", h));
    EXPECT_FALSE(verify_pin("4821 ", h)) << "a trailing space is another PIN";
    EXPECT_FALSE(verify_pin("4822", h));
  }
  // Without its version field the text is read as version 19.
  std::string no_version = a;
  // 5 is the length of "v=19$", so the version field and its separator are both removed.
  no_version.erase(no_version.find("v=19$"), 5);
  EXPECT_TRUE(verify_pin("4821", no_version));
}

TEST(PinHashTest, OtherArgon2SettingsVerifyWhenTheStringCarriesThem) {
  const std::string pin = "0007";
  // Argon2i at version 0x10 writes "v=16"; verify takes the variant and the version from the
  // string itself.
  const std::string old = libargon2_encoded(Argon2_i, ARGON2_VERSION_10, 4096, 3, pin, "saltsaltsalt");
  ASSERT_NE(old.find("v=16"), std::string::npos) << old;
  EXPECT_TRUE(verify_pin(pin, old));
  EXPECT_FALSE(verify_pin("0008", old));
  EXPECT_TRUE(verify_pin(pin, libargon2_encoded(Argon2_d, ARGON2_VERSION_13, 1024, 1, pin, "pepperpepper")));
  // Parameters in another order, and missing ones taking their defaults.
  std::string h = libargon2_encoded(Argon2_id, ARGON2_VERSION_13, 19456, 2, pin, "abcdefghijklmnop");
  std::string reordered = h;
  // 15 is the length of "m=19456,t=2,p=1"; the same values in another order still verify.
  reordered.replace(reordered.find("m=19456,t=2,p=1"), 15, "p=1,t=2,m=19456");
  EXPECT_TRUE(verify_pin(pin, reordered)) << reordered;
  std::string defaults = h;
  // Only t is given, so m and p take their defaults when the string is read, and the PIN still
  // verifies.
  defaults.replace(defaults.find("m=19456,t=2,p=1"), 15, "t=2");
  EXPECT_TRUE(verify_pin(pin, defaults)) << defaults;
}

TEST(PinHashTest, AnythingElseAnswersFalse) {
  const std::string pin = "1234";
  const std::string good = hash_pin(pin);
  const std::string tail = good.substr(good.find("$", 31));  // "$salt$hash"
  // Everything after the 31-character parameter prefix, so the variant, version and parameter
  // cases change only the front of a valid string.
  const std::string salt_and_hash = good.substr(31);
  struct Case {
    const char* what;
    std::string stored;
  } cases[] = {
      {"empty", ""},
      {"bare hex digest", "03ac674216f3e15c761ee1a5e255f067953623c8b388b4459e13f978d7c846f4"},
      {"scrypt", "$scrypt$ln=16,r=8,p=1$aM15713r3Xsvxbi31lqr1Q$nFNh2CVHVjNldFVKDHDlm4CbdRSCdEBsjjJxD+iCs5E"},
      {"unknown variant", "$argon2x$v=19$m=19456,t=2,p=1$" + salt_and_hash},
      {"no leading $", good.substr(1)},
      {"hash under 10 bytes", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHRzYWx0$AAAAAAAAAAA"},
      {"salt under 8 bytes", "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$" + good.substr(good.rfind('$') + 1)},
      {"padded Base64", good + "="},
      {"version 18", "$argon2id$v=18$m=19456,t=2,p=1$" + salt_and_hash},
      {"unknown parameter", "$argon2id$v=19$m=19456,t=2,p=1,x=3$" + salt_and_hash},
      {"repeated parameter", "$argon2id$v=19$m=19456,m=19456$" + salt_and_hash},
      {"parameter without value", "$argon2id$v=19$m=,t=2$" + salt_and_hash},
      {"memory above 1 GiB", "$argon2id$v=19$m=1048577,t=2,p=1$" + salt_and_hash},
      {"passes above 16", "$argon2id$v=19$m=19456,t=17,p=1$" + salt_and_hash},
      {"lanes above 16", "$argon2id$v=19$m=19456,t=2,p=17$" + salt_and_hash},
      {"a huge cost", "$argon2id$v=19$m=4294967295,t=4294967295,p=1$" + salt_and_hash},
      {"zero passes (refused by the algorithm)", "$argon2id$v=19$m=19456,t=0,p=1$" + salt_and_hash},
      {"too many fields", "$argon2id$v=19$m=19456,t=2,p=1$x" + tail},
  };
  // Every case must give false, and none may throw.
  for (const auto& c : cases) EXPECT_FALSE(verify_pin(pin, c.stored)) << c.what << ": " << c.stored;
}

}  // namespace
}  // namespace vellix::crypto
