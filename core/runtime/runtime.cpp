#include "runtime/runtime.hpp"

#include <algorithm>

#if defined(__linux__)
#include <sched.h>
#endif

#include "runtime/hashing_pool.hpp"
#include "runtime/long_calls.hpp"

namespace vellix {
namespace {
unsigned default_workers() { return std::max(2u, std::min(8u, std::thread::hardware_concurrency())); }
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking)
    : guard_(asio::make_work_guard(io_)),
      // Store reads hold at most four of these (reads waiting for a
      // connection park none); the rest serve other blocking work.
      blocking_(blocking ? blocking : 16) {
  if (!workers) workers = default_workers();
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this] { io_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.stop();
  blocking_.join();
  // Calls still in the long-call pool are told to end and are joined.
  stop_long_calls(io_);
  // A hash under way is waited for (tens of milliseconds).
  stop_hashing_pool(io_);
}

unsigned usable_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

void Runtime::spawn(awaitable<void> task, std::string target) {
  asio::co_spawn(io_, std::move(task), [target = std::move(target)](std::exception_ptr e) {
    if (e) log::error(target, "task failed: {}", error_chain(e));
  });
}

}  // namespace vellix
