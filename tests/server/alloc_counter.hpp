#pragma once
// This test program counts every byte it allocates through operator new, so
// that tests can bound what handling outside input costs.

#include <cstddef>

namespace vellix::server::testing {

// Bytes allocated through operator new since the program started (all
// threads; never decreases).
std::size_t allocated_bytes();

}  // namespace vellix::server::testing
