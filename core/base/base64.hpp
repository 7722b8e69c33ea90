#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellix {

// Whether the text ends with '=' padding (the usual form) or without it
// (as in PHC hash strings).
enum class Base64Padding { with, without };

// Standard Base64 alphabet.
std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Padding padding = Base64Padding::with);
std::string base64_encode(std::string_view bytes);

// Strict decoding of the standard form with or without padding as asked:
// none for any other text (wrong alphabet, padding missing or not wanted,
// white space, trailing bits set). A refused text leaves no decoded bytes
// behind.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Padding padding = Base64Padding::with);

}  // namespace vellix
