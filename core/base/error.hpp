#pragma once
// The one error type of the core: a root message with a chain of context
// texts added on the way out ("open read conn", "create data dir", ...).
//
// Display rules:
//   - what() / display() is the outermost text: the last context added, or the
//     root message when no context was added. This is what a user sees.
//   - chain() is every text from the outermost to the root joined by ": ",
//     for logs ("open /x/vellix.db: unable to open database file").
//   - root() is the innermost message.
//
// Other error kinds (the cloud error, for one) derive from Error so that they
// can be found under added context with find<T>().

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vellix {

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  template <class... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }
  ~Error() override;
  Error(const Error&);
  Error(Error&&) noexcept;
  Error& operator=(const Error&);
  Error& operator=(Error&&) noexcept;

  // Wraps `cause` in a new outer context. The cause is kept whole (including
  // its dynamic type) and can be reached with cause() or find<T>().
  static Error with_context(std::string context, std::exception_ptr cause);

  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }
  // Outermost to innermost, joined with ": ".
  std::string chain() const;
  // The innermost message.
  std::string root() const;

  // The wrapped cause, or null for a root error.
  const std::exception_ptr& cause() const noexcept { return cause_; }

  // Finds an error of type T in this error or anywhere down its chain.
  template <class T>
  const T* find() const noexcept {
    if (auto p = dynamic_cast<const T*>(this)) return p;
    return find_in<T>(cause_);
  }

 private:
  template <class T>
  static const T* find_in(const std::exception_ptr& p) noexcept {
    if (!p) return nullptr;
    try {
      std::rethrow_exception(p);
    } catch (const Error& e) {
      return e.find<T>();
    } catch (...) {
    }
    // A non-Error cause can still be the target type.
    try {
      std::rethrow_exception(p);
    } catch (const T& t) {
      return &t;  // lives as long as the exception_ptr that owns it
    } catch (...) {
    }
    return nullptr;
  }

  std::string display_;
  std::exception_ptr cause_;
};

// Text of any exception for logs: Error::chain() for our errors, what() else.
std::string error_chain(const std::exception_ptr& e);
std::string error_chain(const std::exception& e);

// Runs f(); any exception it throws is rethrown wrapped in `context`.
template <class F>
auto with_context(std::string_view context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    throw Error::with_context(std::string(context), std::current_exception());
  }
}

}  // namespace vellix
