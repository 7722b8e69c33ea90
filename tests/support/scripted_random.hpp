#pragma once
// A random source that hands out bytes the test chose: each queued 64-bit
// value as 8 little-endian bytes, then zero bytes once the queue is empty.
// It counts the calls, so a test can check how many draws were made.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>

#include "base/random.hpp"

namespace vellix::testing {

class ScriptedRandom final : public Random {
 public:
  ScriptedRandom() = default;
  ScriptedRandom(std::initializer_list<std::uint64_t> draws) {
    for (auto d : draws) push(d);
  }

  // Queues `value` as 8 little-endian bytes.
  void push(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  // Queues raw bytes.
  void push_bytes(std::initializer_list<std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes); }

  void fill(std::span<std::uint8_t> out) override {
    ++calls_;
    for (auto& b : out) {
      if (bytes_.empty()) {
        b = 0;
      } else {
        b = bytes_.front();
        bytes_.pop_front();
      }
    }
  }

  std::size_t calls() const { return calls_; }

 private:
  std::deque<std::uint8_t> bytes_;
  std::size_t calls_ = 0;
};

}  // namespace vellix::testing
