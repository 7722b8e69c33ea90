#pragma once
// A stored, type-erased Asio completion handler of signature
// void(std::exception_ptr, T...), resumed later from any thread on the
// handler's own executor. This is the bridge between plain threads (the
// writer thread, the blocking pool) and coroutines awaiting them.
//
// Delivery: completions of one execution context go into that context's
// ready list, and one drain operation posted to the context delivers every
// completion that is ready when it runs, each with dispatch() on the
// handler's own executor (inline when that is the context the drain runs
// on, through the strand or other executor otherwise). A thread that
// completes many operations in a row (a read connection serving a queue of
// reads) so wakes an idle worker once per batch instead of once per
// completion. Completions are delivered in the order they were completed.
//
// Lifetime: the thread that completes may outlive the execution context the
// handler belongs to (the store's writer thread can still be working through
// its queue when the runtime has been torn down). Every completion is
// therefore registered with its context: when the context shuts down, the
// handlers still waiting or ready are destroyed there, while the context
// still exists, and a later complete() (or destruction) is a no-op that never
// touches the context. Completing and shutting down exclude each other, so
// nothing is posted to a context that is being destroyed.
//
// Thread-safety: one Completion is completed at most once, from any thread.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <utility>

namespace vellix {

namespace detail {

// Per execution context: the completions that wait to be resumed on it.
class CompletionRegistry final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  // One completion: first in the waiting list, then (completed) in the ready
  // list until a drain delivers it.
  struct Node {
    virtual ~Node() = default;
    // Destroys the handler and its work guard (shutdown of a waiting one).
    virtual void release() noexcept {}
    // Delivers the outcome to the handler (ready ones, on a context thread).
    virtual void run() {}
    Node* prev = nullptr;
    Node* next = nullptr;
  };

  struct Core {
    // Completing (posting to the context) holds the gate shared; shutdown
    // holds it exclusively, so it waits for posts under way and no post
    // starts after it.
    std::shared_mutex gate;
    // Written under the gate held exclusively; read under it held shared,
    // or (as a hint) by the per-thread cache in core_of().
    std::atomic<bool> shut_down{false};

    // Guards both lists and the drain count; held for a few pointer moves,
    // never across a call into the context or a handler.
    std::mutex list_mu;
    Node waiting;  // sentinel of a circular list
    Node* ready_first = nullptr;
    Node* ready_last = nullptr;
    std::size_t ready_count = 0;
    int drains = 0;  // drains posted or running

    Core() { waiting.prev = waiting.next = &waiting; }

    void link(Node* n) {
      std::lock_guard g(list_mu);
      n->prev = waiting.prev;
      n->next = &waiting;
      waiting.prev->next = n;
      waiting.prev = n;
    }
    void unlink(Node* n) {
      std::lock_guard g(list_mu);
      unlink_locked(n);
    }
    static void unlink_locked(Node* n) {
      if (!n->next) return;
      n->prev->next = n->next;
      n->next->prev = n->prev;
      n->prev = n->next = nullptr;
    }
    Node* pop_waiting() {
      std::lock_guard g(list_mu);
      Node* n = waiting.next;
      if (n == &waiting) return nullptr;
      unlink_locked(n);
      return n;
    }
    // Moves a completed node from the waiting list to the end of the ready
    // list; true when a drain must be posted (none is about).
    bool make_ready(Node* n) {
      std::lock_guard g(list_mu);
      unlink_locked(n);
      n->next = nullptr;
      if (ready_last) {
        ready_last->next = n;
      } else {
        ready_first = n;
      }
      ready_last = n;
      ++ready_count;
      if (drains > 0) return false;
      drains = 1;
      return true;
    }
    // Takes up to `max` ready nodes (all for 0), in order. `helper` is set
    // when more are left than this drain takes and another drain may start
    // on them; it is then counted as posted.
    Node* take_ready(std::size_t max, int max_drains, bool& helper) {
      std::lock_guard g(list_mu);
      helper = false;
      Node* first = ready_first;
      if (!first) return nullptr;
      Node* last = first;
      std::size_t n = 1;
      while (last->next && (max == 0 || n < max)) {
        last = last->next;
        ++n;
      }
      ready_first = last->next;
      if (!ready_first) ready_last = nullptr;
      last->next = nullptr;
      ready_count -= n;
      if (ready_first && drains < max_drains) {
        ++drains;
        helper = true;
      }
      return first;
    }
    // Ends a drain when nothing is ready: true when it ended, false when
    // more became ready meanwhile.
    bool end_drain() {
      std::lock_guard g(list_mu);
      if (ready_first) return false;
      --drains;
      return true;
    }
    // Puts back what a drain did not deliver, in front.
    void put_back(Node* first) {
      if (!first) return;
      std::lock_guard g(list_mu);
      Node* last = first;
      std::size_t n = 1;
      for (; last->next; last = last->next) ++n;
      last->next = ready_first;
      ready_first = first;
      if (!ready_last) ready_last = last;
      ready_count += n;
    }

    // The core this thread is shutting down, if any: destroying a handler
    // there can destroy other completions of the same context on this
    // thread, which must not wait for the gate the thread already holds.
    static Core*& shutting_down_here() {
      thread_local Core* core = nullptr;
      return core;
    }
  };

  // The operation posted to the context that delivers ready completions. It
  // goes on while completions keep arriving, so that the completing threads
  // need not post (and wake a worker) again while it runs. When more are
  // ready than it takes at once, it starts another drain beside it (up to a
  // few), so that a burst is delivered on several workers. After a number of
  // rounds it posts itself anew to let other work of the context in.
  struct Drain {
    static constexpr int kRounds = 16;
    static constexpr std::size_t kBatch = 8;
    static constexpr int kMaxDrains = 4;
    std::shared_ptr<Core> core;
    boost::asio::any_io_executor ex;

    void operator()() const {
      for (int round = 0; round < kRounds; ++round) {
        bool helper = false;
        Node* batch = core->take_ready(kBatch, kMaxDrains, helper);
        if (!batch) {
          if (core->end_drain()) return;
          continue;
        }
        if (helper) repost();
        while (batch) {
          Node* n = batch;
          batch = n->next;
          n->next = nullptr;
          try {
            n->run();
          } catch (...) {
            // A handler that throws ends this run of the context; what is
            // left of the batch stays ready for the next drain.
            delete n;
            core->put_back(batch);
            repost();
            throw;
          }
          delete n;
        }
      }
      repost();
    }
    // Posts a drain: this one again, or a helper already counted.
    void repost() const;
  };

  explicit CompletionRegistry(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx), core_(std::make_shared<Core>()) {}

  const std::shared_ptr<Core>& core() const { return core_; }

  // Called while the context is being destroyed (before its scheduler shuts
  // down): every handler still waiting or ready is destroyed now, while its
  // executor is still valid. Later completes and destructions do nothing.
  void shutdown() override {
    std::unique_lock g(core_->gate);
    core_->shut_down.store(true, std::memory_order_release);
    Core::shutting_down_here() = core_.get();
    while (Node* n = core_->pop_waiting()) n->release();
    bool helper = false;
    Node* ready = core_->take_ready(0, 0, helper);
    while (ready) delete std::exchange(ready, ready->next);
    Core::shutting_down_here() = nullptr;
  }

 private:
  std::shared_ptr<Core> core_;
};

// The registry core of `ctx`. The last one looked up is kept per thread, so
// that making a completion does not take the context's service lock each
// time; a context that has shut down is looked up anew (another one may have
// been made at the same address).
inline std::shared_ptr<CompletionRegistry::Core> core_of(boost::asio::execution_context& ctx) {
  struct Last {
    boost::asio::execution_context* ctx = nullptr;
    std::shared_ptr<CompletionRegistry::Core> core;
  };
  thread_local Last last;
  if (last.ctx != &ctx || !last.core || last.core->shut_down.load(std::memory_order_acquire)) {
    last.core = boost::asio::use_service<CompletionRegistry>(ctx).core();
    last.ctx = &ctx;
  }
  return last.core;
}

inline void CompletionRegistry::Drain::repost() const { boost::asio::post(ex, Drain{core, ex}); }

}  // namespace detail

template <class... Ts>
class Completion {
 public:
  Completion() = default;

  template <class Handler>
  explicit Completion(Handler&& h)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Resumes the waiter on its executor with the outcome. Call at most once.
  // When the waiter's context has already shut down, nothing happens.
  void complete(std::exception_ptr e, Ts... values) {
    Base* impl = impl_.get();
    if (impl->complete(std::move(e), std::move(values)...)) {
      (void)impl_.release();  // now owned by the context's ready list
    } else {
      impl_.reset();
    }
  }

 private:
  using Registry = detail::CompletionRegistry;

  struct Base : Registry::Node {
    // True when the node went to the ready list (which then owns it).
    virtual bool complete(std::exception_ptr e, Ts... values) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    using Work =
        std::decay_t<decltype(boost::asio::prefer(std::declval<boost::asio::associated_executor_t<Handler>>(),
                                                  boost::asio::execution::outstanding_work.tracked))>;

    explicit Impl(Handler&& h)
        : core(boost::asio::use_service<Registry>(boost::asio::query(boost::asio::get_associated_executor(h),
                                                                     boost::asio::execution::context))
                   .core()),
          handler(std::move(h)),
          // Keeps the handler's execution context running while we wait.
          work(boost::asio::prefer(boost::asio::get_associated_executor(*handler),
                                   boost::asio::execution::outstanding_work.tracked)) {
      core->link(this);
    }

    ~Impl() override {
      // Completed: the handler was delivered, or is destroyed here by a
      // drain or by the shutdown, on the context's side.
      if (completed) return;
      auto keep = core;
      if (Registry::Core::shutting_down_here() == keep.get()) {
        // Destroyed by a handler that the shutdown on this thread releases.
        keep->unlink(this);
        release();
        return;
      }
      std::shared_lock g(keep->gate);
      if (keep->shut_down.load(std::memory_order_relaxed)) return;  // the shutdown released the handler
      keep->unlink(this);
      release();
    }

    void release() noexcept override {
      handler.reset();
      work.reset();
    }

    bool complete(std::exception_ptr e, Ts... values) override {
      completed = true;
      // Completed by a handler that the shutdown on this thread destroys:
      // the context is going away, and so does this handler.
      if (Registry::Core::shutting_down_here() == core.get()) {
        core->unlink(this);
        release();
        return false;
      }
      std::shared_lock g(core->gate);
      if (core->shut_down.load(std::memory_order_relaxed)) return false;  // the handler went with its context
      error = std::move(e);
      args.emplace(std::move(values)...);
      if (core->make_ready(this)) {
        boost::asio::any_io_executor ex =
            boost::asio::prefer(*work, boost::asio::execution::outstanding_work.untracked);
        boost::asio::post(ex, Registry::Drain{core, ex});
      }
      return true;
    }

    void run() override {
      auto ex = boost::asio::get_associated_executor(*handler);
      boost::asio::dispatch(
          ex, [h = std::move(*handler), e = std::move(error), a = std::move(*args)]() mutable {
            std::apply([&](auto&&... v) { std::move(h)(e, std::move(v)...); }, std::move(a));
          });
      release();
    }

    std::shared_ptr<Registry::Core> core;
    // Released under the gate (or by the shutdown on its own thread) while
    // waiting; by the drain or the shutdown once ready.
    std::optional<Handler> handler;
    std::optional<Work> work;
    std::exception_ptr error;
    std::optional<std::tuple<Ts...>> args;
    bool completed = false;  // touched by the owner only
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace vellix
