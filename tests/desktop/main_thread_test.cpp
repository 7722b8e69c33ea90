// Work handed from runtime tasks to the main loop and back (main_thread.hpp):
// it runs on the thread that iterates the default main context, its result
// or exception comes back to the task, and a reply dropped unanswered fails
// the task instead of leaving it waiting for ever.

#include "main_thread.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace vellix::desktop {
namespace {

using namespace std::chrono_literals;

// Iterates the default main context on this thread (the test's "main
// thread") until the task has ended, at most 20 s.
template <class T>
T run_with_main_loop(Runtime& rt, awaitable<T> task) {
  std::future<T> done = asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (done.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(done.wait_for(0ms), std::future_status::ready) << "the task never ended";
  return done.get();
}

TEST(MainThread, WorkRunsOnTheLoopsThreadAndAnswersTheTask) {
  Runtime rt(2, 1);
  const std::thread::id main_id = std::this_thread::get_id();

  auto on_main = [main_id]() -> awaitable<bool> {
    auto check = [main_id] { return std::this_thread::get_id() == main_id; };
    const bool ran_on_main = co_await on_main_thread(std::move(check));
    co_return ran_on_main;
  };
  EXPECT_TRUE(run_with_main_loop(rt, on_main()));

  auto failing = []() -> awaitable<std::string> {
    try {
      auto fail = []() -> int { throw Error("no handler"); };
      co_await on_main_thread(std::move(fail));
    } catch (const Error& e) {
      co_return e.display();
    }
    co_return "no error";
  };
  EXPECT_EQ(run_with_main_loop(rt, failing()), "no handler");

  // Answered later from the loop (as a dialog's response is); a second
  // answer is dropped.
  auto later = []() -> awaitable<int> {
    auto start = [](MainReply<int> reply) {
      post_to_main([reply]() mutable {
        reply.value(7);
        reply.value(8);
      });
    };
    const int got = co_await main_thread_call<int>(std::move(start));
    co_return got;
  };
  EXPECT_EQ(run_with_main_loop(rt, later()), 7);
  rt.stop();
}

TEST(MainThread, AReplyDroppedUnansweredFailsTheTask) {
  Runtime rt(2, 1);
  auto dropped = []() -> awaitable<std::string> {
    try {
      auto start = [](MainReply<int>) {};  // the window went away
      co_await main_thread_call<int>(std::move(start));
    } catch (const Error& e) {
      co_return e.display();
    }
    co_return "answered";
  };
  EXPECT_EQ(run_with_main_loop(rt, dropped()), "The window is closed.");
  rt.stop();
}

}  // namespace
}  // namespace vellix::desktop
