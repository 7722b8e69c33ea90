/*
 * Wraps libsodium's base64 conversions for the standard alphabet, with or without padding.
 * Decoding accepts only text that decodes whole, and wipes its buffer when it refuses.
 */
#include "base/base64.hpp"

#include <sodium.h>

namespace vellix {

namespace {
int variant_of(Base64Padding padding) {
  return padding == Base64Padding::with ? sodium_base64_VARIANT_ORIGINAL
                                        : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Padding padding) {
  const int variant = variant_of(padding);
  // The encoded length libsodium gives counts a terminating NUL, which is dropped after encoding.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), variant);
  out.resize(out.size() - 1);  // drop the terminating NUL
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Padding padding) {
  if (text.empty()) return std::vector<std::uint8_t>{};  // libsodium takes no null buffer
  // Padded text must come in whole 4-character groups; any other length is refused before
  // decoding.
  if (padding == Base64Padding::with && text.size() % 4 != 0) return std::nullopt;
  // Each 4 characters give at most 3 bytes, and the extra 3 cover an unpadded tail: for example, 6
  // characters get a 6-byte buffer for at most 4 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Decoded text may be key material: a refused text leaves none behind.
  auto refuse = [&]() -> std::optional<std::vector<std::uint8_t>> {
    sodium_memzero(out.data(), out.size());
    return std::nullopt;
  };
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        variant_of(padding)) != 0) {
    return refuse();
  }
  // With no characters to ignore, decoding stops at the first character it cannot read, so any
  // such character refuses the whole text.
  if (end != text.data() + text.size()) return refuse();
  out.resize(len);
  return out;
}

}  // namespace vellix
