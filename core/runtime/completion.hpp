#pragma once
// A stored, type-erased Asio completion handler of signature
// void(std::exception_ptr, T...), resumed later from any thread on the
// handler's own executor. This is the bridge between plain threads (the
// writer thread, the blocking pool) and coroutines awaiting them.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>

#include <exception>
#include <memory>
#include <tuple>
#include <utility>

namespace vellix {

template <class... Ts>
class Completion {
 public:
  Completion() = default;

  template <class Handler>
  explicit Completion(Handler&& h) : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Resumes the waiter on its executor with the outcome. Call at most once.
  void complete(std::exception_ptr e, Ts... values) {
    auto impl = std::move(impl_);
    impl->complete(std::move(e), std::move(values)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(std::exception_ptr e, Ts... values) = 0;
  };

  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h)
        : handler(std::move(h)),
          // Keeps the handler's execution context alive while we wait.
          work(boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                   boost::asio::execution::outstanding_work.tracked)) {}

    void complete(std::exception_ptr e, Ts... values) override {
      auto ex = work;
      boost::asio::post(ex, [h = std::move(handler), e = std::move(e),
                             args = std::make_tuple(std::move(values)...)]() mutable {
        std::apply([&](auto&&... a) { std::move(h)(e, std::move(a)...); }, std::move(args));
      });
    }

    Handler handler;
    std::decay_t<decltype(boost::asio::prefer(
        std::declval<boost::asio::associated_executor_t<Handler>>(),
        boost::asio::execution::outstanding_work.tracked))>
        work;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace vellix
