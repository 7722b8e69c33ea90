#include "base/secret.hpp"

#include <sodium.h>

namespace vellix {

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

// Zeroes the whole buffer, spare capacity included (a short value moved away
// leaves its bytes in the inline buffer).
void Secret::wipe() noexcept {
  value_.resize(value_.capacity());  // fills the spare bytes with zeros; never allocates
  sodium_memzero(value_.data(), value_.size());
  value_.clear();
}

}  // namespace vellix
