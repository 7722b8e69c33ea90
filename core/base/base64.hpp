#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellix {

// Standard Base64 alphabet with '=' padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding of the padded standard form: none for any other text
// (wrong alphabet, missing padding, white space, trailing bits set).
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace vellix
