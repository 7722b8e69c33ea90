#pragma once
// How a task a test runs to its end on a runtime comes out, as the tests
// compare it: the text of the error it fails with; and a test over a
// temporary folder and a runtime that runs tasks on it.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>

#include "commands/error_text.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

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

// A test with a temporary folder and a runtime of two workers (four blocking
// threads), both made before and gone after everything of the test itself.
class RuntimeTest : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> task) {
    return rt.block_on(std::move(task));
  }

  // The text of the error `task` fails with ("<no error>" when it succeeds).
  template <class T>
  std::string error_of(awaitable<T> task) {
    return error_text_of(rt, std::move(task));
  }

  TempDir dir;
  Runtime rt{2, 4};
};

}  // namespace vellix::testing
