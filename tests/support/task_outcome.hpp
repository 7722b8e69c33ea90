#pragma once
// How a task a test runs to its end on a runtime comes out, as the tests
// compare it: the text of the error it fails with.

#include <exception>
#include <string>
#include <utility>

#include "commands/error_text.hpp"
#include "runtime/runtime.hpp"

namespace vellix::testing {

// The text of the error `task` fails with ("<no error>" when it succeeds).
template <class T>
std::string error_text_of(Runtime& rt, awaitable<T> task) {
  try {
    rt.block_on(std::move(task));
    return "<no error>";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// "ok", or the text the page would receive for the task's error.
template <class T>
std::string outcome_of(Runtime& rt, awaitable<T> task) {
  try {
    rt.block_on(std::move(task));
    return "ok";
  } catch (...) {
    return commands::error_text(std::current_exception());
  }
}

}  // namespace vellix::testing
