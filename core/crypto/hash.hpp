#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vellix {

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Lower-case hexadecimal of arbitrary bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace vellix
