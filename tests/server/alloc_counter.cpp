/*
 * Replaces the global operator new and delete family. Every allocation through new adds its
 * requested size to one atomic counter, which allocated_bytes reads. Plain forms use malloc and
 * aligned forms use posix_memalign. Every delete form calls free, which releases memory from
 * either. Deletes subtract nothing, so the count only grows. Relaxed ordering is enough because
 * the counter guards no other data.
 */
#include "server/alloc_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocated{0};

void* allocate(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  // malloc(0) may return null, which the throwing forms would turn into bad_alloc. Asking for one
  // byte keeps a zero-size new valid, while the count still adds 0.
  return std::malloc(n ? n : 1);
}

void* allocate_aligned(std::size_t n, std::align_val_t al) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  std::size_t a = static_cast<std::size_t>(al);
  // posix_memalign needs an alignment that is a power-of-two multiple of sizeof(void*), so smaller
  // requests are raised to it.
  if (a < sizeof(void*)) a = sizeof(void*);
  void* p = nullptr;
  // On failure it returns null: the throwing forms then raise bad_alloc and the nothrow forms pass
  // the null on.
  if (posix_memalign(&p, a, n ? n : 1) != 0) return nullptr;
  return p;
}
}  // namespace

namespace vellix::server::testing {
std::size_t allocated_bytes() { return g_allocated.load(std::memory_order_relaxed); }
}  // namespace vellix::server::testing

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) {
  if (void* p = allocate_aligned(n, a)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned(n, a);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
