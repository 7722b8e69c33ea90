#pragma once
// A key whose bytes count up from start: distinct keys for distinct starts.

#include <cstdint>

#include "crypto/seal.hpp"

namespace vellix::testing {

inline crypto::Key32 key_of(std::uint8_t start) {
  crypto::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

}  // namespace vellix::testing
