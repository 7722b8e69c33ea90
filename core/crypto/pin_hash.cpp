/*
 * Hashes PINs with Argon2 and checks them against stored PHC-format strings. hash_pin always
 * writes argon2id with the fixed costs below and a salt from the caller's Random. verify_pin
 * parses the stored text with parse_phc, which keeps the defaults for any version or cost the text
 * leaves out. It then rejects costs above the caps, recomputes a hash of the stored length with
 * the stored salt and settings, and compares the two with sodium_memcmp.
 */
#include "crypto/pin_hash.hpp"

#include <argon2.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/base64.hpp"
#include "base/error.hpp"

namespace vellix::crypto {
namespace {

// These costs must match the text that hash_pin writes by hand ("m=19456,t=2,p=1"). Changing one
// without the other makes new hashes fail verification.
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

// Costs a stored text may ask for before it is taken as damaged: a PIN hash
// never needs more, and honouring more would let one bad row allocate
// gigabytes or run for hours.
constexpr std::uint64_t kMaxMemoryKiB = 1024 * 1024;  // 1 GiB
constexpr std::uint64_t kMaxPasses = 16;
constexpr std::uint64_t kMaxLanes = 16;

std::optional<std::uint64_t> decimal(std::string_view text) {
  // At most ten digits keeps the value below 10^10, so it fits in uint64 without overflow. A
  // leading sign or any trailing text makes the parse fail.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

struct Phc {
  argon2_type type = Argon2_id;
  std::uint32_t version = ARGON2_VERSION_13;
  std::uint64_t m = kMemoryKiB, t = kPasses, p = kLanes;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

// "$alg[$v=N][$name=value,...]$salt$hash"
std::optional<Phc> parse_phc(std::string_view text) {
  if (text.empty() || text.front() != '$') return std::nullopt;
  std::vector<std::string_view> fields;
  std::size_t at = 1;
  // The split starts after the leading '$'. For example, "$argon2id$v=19$m=1,t=2,p=1$S$H" gives
  // five fields: argon2id, v=19, m=1,t=2,p=1, S and H. A "$$" leaves an empty field in place.
  for (;;) {
    std::size_t next = text.find('$', at);
    fields.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  // Algorithm, then optionally version and parameters, then salt and hash.
  if (fields.size() < 3 || fields.size() > 5) return std::nullopt;
  Phc out;
  std::string_view alg = fields[0];
  if (alg == "argon2d") {
    out.type = Argon2_d;
  } else if (alg == "argon2i") {
    out.type = Argon2_i;
  } else if (alg == "argon2id") {
    out.type = Argon2_id;
  } else {
    return std::nullopt;
  }
  std::size_t i = 1;
  // extra is 0, 1 or 2. When it is 1, that field may be either the version or the parameters, so
  // the "v=" prefix decides which.
  const std::size_t extra = fields.size() - 3;  // fields between the name and the salt
  if (extra >= 1 && fields[i].substr(0, 2) == "v=") {
    auto v = decimal(fields[i].substr(2));
    if (!v || (*v != 16 && *v != 19)) return std::nullopt;
    out.version = *v == 16 ? ARGON2_VERSION_10 : ARGON2_VERSION_13;
    ++i;
  }
  if (i < 1 + extra) {
    // The parameters field is a comma-separated list of name=value pairs. Each of m, t and p may
    // appear at most once, in any order, and may be left out.
    std::string_view params = fields[i++];
    bool seen_m = false, seen_t = false, seen_p = false;
    std::size_t pos = 0;
    for (;;) {
      std::size_t comma = params.find(',', pos);
      std::string_view pair =
          params.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view name = pair.substr(0, eq);
      auto value = decimal(pair.substr(eq + 1));
      if (!value) return std::nullopt;
      if (name == "m" && !seen_m) {
        out.m = *value;
        seen_m = true;
      } else if (name == "t" && !seen_t) {
        out.t = *value;
        seen_t = true;
      } else if (name == "p" && !seen_p) {
        out.p = *value;
        seen_p = true;
      } else {
        return std::nullopt;  // unknown or repeated parameter
      }
      if (comma == std::string_view::npos) break;
      pos = comma + 1;
    }
  }
  // Worked example: "$argon2id$m=1$v=19$S$H" has extra 2. "m=1" lacks "v=", so it is read as the
  // parameters and i becomes 2. Since that is not 3, the text is rejected.
  if (i != 1 + extra) return std::nullopt;  // a version field after the parameters, say
  auto salt = base64_decode(fields[i], Base64Padding::without);
  auto hash = base64_decode(fields[i + 1], Base64Padding::without);
  if (!salt || !hash || salt->empty()) return std::nullopt;
  // The decoded hash length becomes the output length that verify_pin asks argon2_hash for.
  if (hash->size() < 10 || hash->size() > 64) return std::nullopt;
  out.salt = std::move(*salt);
  out.hash = std::move(*hash);
  return out;
}

}  // namespace

std::string hash_pin(std::string_view pin, Random& rng) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  rng.fill(salt);
  std::array<std::uint8_t, kHashBytes> hash{};
  int rc = argon2_hash(kPasses, kMemoryKiB, kLanes, pin.data(), pin.size(), salt.data(), salt.size(),
                       hash.data(), hash.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) throw Error::format("hash: {}", argon2_error_message(rc));
  std::string out = "$argon2id$v=19$m=19456,t=2,p=1$";
  out += base64_encode(salt, Base64Padding::without);
  out += '$';
  out += base64_encode(hash, Base64Padding::without);
  sodium_memzero(hash.data(), hash.size());
  return out;
}

bool verify_pin(std::string_view pin, std::string_view stored) {
  auto phc = parse_phc(stored);
  if (!phc) return false;
  // Checked before the uint32 casts below, so no parsed cost that passes can be truncated by them.
  if (phc->m > kMaxMemoryKiB || phc->t > kMaxPasses || phc->p > kMaxLanes) return false;
  std::vector<std::uint8_t> computed(phc->hash.size());
  int rc =
      argon2_hash(static_cast<std::uint32_t>(phc->t), static_cast<std::uint32_t>(phc->m),
                  static_cast<std::uint32_t>(phc->p), pin.data(), pin.size(), phc->salt.data(),
                  phc->salt.size(), computed.data(), computed.size(), nullptr, 0, phc->type, phc->version);
  // A setting the library refuses, such as p=0, yields false instead of an exception, so
  // verify_pin never fails.
  if (rc != ARGON2_OK) return false;
  // Both buffers have the same length by construction. sodium_memcmp takes the same time wherever
  // the bytes differ.
  bool same = sodium_memcmp(computed.data(), phc->hash.data(), computed.size()) == 0;
  sodium_memzero(computed.data(), computed.size());
  return same;
}

}  // namespace vellix::crypto
