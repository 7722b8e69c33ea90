#pragma once
// A move-only handle on something held (a mutex's permit, a place inside a
// door): when released or destroyed it calls Let on its owner once; an empty
// handle calls nothing. Only the owner makes non-empty ones.

#include <utility>

namespace vellix {

template <class Owner, void (Owner::*Let)()>
class ReleaseHandle {
 public:
  ReleaseHandle() = default;
  ReleaseHandle(ReleaseHandle&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
  ReleaseHandle& operator=(ReleaseHandle&& o) noexcept {
    if (this != &o) {
      release();
      owner_ = std::exchange(o.owner_, nullptr);
    }
    return *this;
  }
  ~ReleaseHandle() { release(); }
  ReleaseHandle(const ReleaseHandle&) = delete;
  ReleaseHandle& operator=(const ReleaseHandle&) = delete;

  void release() {
    if (owner_) (std::exchange(owner_, nullptr)->*Let)();
  }
  bool owns() const { return owner_ != nullptr; }

 private:
  friend Owner;
  explicit ReleaseHandle(Owner* owner) : owner_(owner) {}
  Owner* owner_ = nullptr;
};

}  // namespace vellix
