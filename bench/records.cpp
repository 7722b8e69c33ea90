// What reading a learner request body costs in memory and time, for hostile
// sign-in bodies of 1 MiB (the sign-in route is reachable without signing in)
// and for one ordinary body.
//
// Per body it prints the heap bytes one read allocates in total and at its
// peak (both divided by the body size; the text itself is not counted) and
// the throughput in MiB/s (the best of several batches). Goals for each 1 MiB body: under 8 allocated bytes
// per byte of text and at least 50 MiB/s.
//
//   bench_records [--check] [--keep-heap]
//     --check      exit 1 when a goal is missed
//     --keep-heap  let the C library keep freed memory instead of returning
//                  it to the system between reads. The parser's buffers for a
//                  1 MiB string are several MiB; with glibc's default limits
//                  each read may get them as fresh pages again, and on some
//                  machines those page faults cost more than the parsing.

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "records/account.hpp"
#include "records/json_form.hpp"

// ---- counting allocator ------------------------------------------------------
//
// Every allocation carries a small header with its size, so that the bytes
// still live (and their peak) can be followed as well as the total. The
// benchmark is single-threaded.

namespace {

struct Counters {
  std::size_t total = 0;  // bytes allocated since the last reset
  std::size_t live = 0;
  std::size_t peak = 0;  // highest `live` since the last reset, above the live bytes at reset
  std::size_t base = 0;
};
Counters counters;

constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) return nullptr;
  std::memcpy(p, &n, sizeof n);
  counters.total += n;
  counters.live += n;
  if (counters.live - counters.base > counters.peak) counters.peak = counters.live - counters.base;
  return static_cast<char*>(p) + kHeader;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  char* head = static_cast<char*>(p) - kHeader;
  std::size_t n;
  std::memcpy(&n, head, sizeof n);
  counters.live -= n;
  std::free(head);
}

void reset_counters() {
  counters.total = 0;
  counters.peak = 0;
  counters.base = counters.live;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = counted_alloc(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace {

using namespace vellix;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

// Repeats `item` (separated by commas) between `head` and `tail` until the
// whole text is `size` bytes; the last item is padded with blanks.
std::string fill(std::string_view head, std::string_view item, std::string_view tail, std::size_t size) {
  std::string out(head);
  bool first = true;
  while (out.size() + item.size() + 1 + tail.size() <= size) {
    if (!first) out += ',';
    first = false;
    out += item;
  }
  out.append(size - out.size() - tail.size(), ' ');
  out += tail;
  return out;
}

struct Body {
  std::string name;
  std::string text;
};

std::vector<Body> bodies() {
  std::vector<Body> out;
  const std::string huge(kMiB - 40, 'a');
  out.push_back({"username of 1 MiB", fill(R"({"pin":"4821","username":")" + huge, "", R"("})", kMiB)});
  out.push_back({"username of escapes", fill(R"({"pin":"4821","username":")", R"(\u00e9\n)", R"("})", kMiB)});
  out.push_back(
      {"username with one escape", fill(R"({"pin":"4821","username":"\n)" + huge, "", R"("})", kMiB)});
  out.push_back({"unknown member: string of 1 MiB",
                 fill(R"({"username":"ada","pin":"4821","x":")" + huge, "", R"("})", kMiB)});
  out.push_back(
      {"unknown member: array of numbers", fill(R"({"username":"ada","pin":"4821","x":[)", "7", "]}", kMiB)});
  out.push_back({"unknown member: object of members",
                 fill(R"({"username":"ada","pin":"4821","x":{)", R"("k":1)", "}}", kMiB)});
  out.push_back({"pin as an array of numbers", fill(R"({"username":"ada","pin":[)", "1", "]}", kMiB)});
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  out.push_back({"unknown member: nesting 128 deep",
                 fill(R"({"username":"ada","pin":"4821","x":[)", deep, "]}", kMiB)});
  out.push_back({"ordinary body", R"({"username":"ada.obi","pin":"4821","force":false})"});
  return out;
}

// One read; a reading error counts as a read (hostile bodies may fail).
void read_once(const std::string& text) {
  try {
    auto req = json_form::read_body<records::SignInReq>(text);
    if (req.username.empty() && req.force) std::abort();  // keeps the result alive
  } catch (const json_form::ReadError&) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--check") == 0) check = true;
    if (std::strcmp(argv[i], "--keep-heap") == 0) {
      mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
      mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    }
  }
  bool met = true;
  fmt::print("{:<36} {:>9} {:>10} {:>10} {:>10}\n", "body", "bytes", "alloc/B", "peak/B", "MiB/s");
  for (const auto& body : bodies()) {
    const double size = static_cast<double>(body.text.size());
    read_once(body.text);  // warm-up
    reset_counters();
    read_once(body.text);
    const double total = static_cast<double>(counters.total) / size;
    const double peak = static_cast<double>(counters.peak) / size;

    // The best of several batches: other work on the machine only slows a batch down.
    const std::size_t rounds = body.text.size() >= kMiB ? 4 : 40000;
    double best = 1e300;
    for (int batch = 0; batch < 16; ++batch) {
      auto t0 = Clock::now();
      for (std::size_t i = 0; i < rounds; ++i) read_once(body.text);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    const double rate = size * static_cast<double>(rounds) / best / static_cast<double>(kMiB);

    fmt::print("{:<36} {:>9} {:>10.2f} {:>10.2f} {:>10.1f}\n", body.name, body.text.size(), total, peak,
               rate);
    if (body.text.size() >= kMiB && (total >= 8.0 || rate < 50.0)) met = false;
  }
  fmt::print("goals (alloc/B < 8, >= 50 MiB/s for each 1 MiB body): {}\n", met ? "met" : "missed");
  return check && !met ? 1 : 0;
}
