#pragma once
// How a task a test runs to its end on a runtime comes out, as the tests
// compare it: the text of the error it fails with; and a test over a
// temporary folder and a runtime that runs tasks on it.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <future>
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

// The task started as a task of its own on `rt`; the future gives its
// outcome as outcome_of does ("ok", or the page's text of its error).
template <class T>
std::future<std::string> outcome_in_background(Runtime& rt, awaitable<T> task) {
  auto run = [task = std::move(task)]() mutable -> awaitable<std::string> {
    try {
      co_await std::move(task);
    } catch (...) {
      co_return commands::error_text(std::current_exception());
    }
    co_return "ok";
  };
  return boost::asio::co_spawn(rt.executor(), std::move(run), boost::asio::use_future);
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
