// The command dispatcher: the bridge's argument checks and texts, bodies
// registered in their typed form, the core gate, and the error text.

#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <future>
#include <mutex>
#include <set>

#include "cloud/cloud_error.hpp"
#include "commands/error_text.hpp"
#include "commands/shell.hpp"
#include "lan/lan_fakes.hpp"
#include "records/exam_config.hpp"
#include "records/seat.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vellix::commands {
namespace {

using json_form::Value;

// What the test bodies were handed, by command.
struct Seen {
  // Guards calls so that bodies can record while the test thread takes the list; a body and the
  // test may run on different threads.
  std::mutex mu;
  std::vector<std::string> calls;  // "{command} {arguments as JSON}"
  void add(std::string line) {
    std::lock_guard g(mu);
    calls.push_back(std::move(line));
  }
  // Returns and clears the list in one locked step, so each comparison sees only the calls made
  // since the previous take.
  std::vector<std::string> take() {
    std::lock_guard g(mu);
    return std::exchange(calls, {});
  }
};
// A single global, because the registered bodies are plain functions that cannot capture the
// fixture; the fixture constructor empties it, so one test's calls cannot leak into the next.
Seen seen;

// Absent and null arguments both arrive as an empty optional, so both print as "none" in the
// expected call lines; strings are quoted, which is how the answer case shows "x" as \"x\".
std::string opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "none"; }
std::string opt(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : "none"; }

// Records every argument plus whether the App pointer was non-null; the vector {1,2} it returns
// comes back in the reply as the JSON text "[1,2]".
awaitable<std::vector<int>> answer_body(std::shared_ptr<App> app, std::string session, std::string question,
                                        std::optional<std::uint64_t> option, std::optional<std::string> typed,
                                        std::optional<std::uint64_t> current) {
  seen.add(fmt::format("exam_answer {} {} {} {} {} app={}", session, question, opt(option), opt(typed),
                       opt(current), app != nullptr));
  co_return std::vector<int>{1, 2};
}

// The index is a uint32_t, so the dispatcher checks the body's own width: 4294967296 fits the
// table's u64 kind but is refused with "expected u32".
awaitable<void> goto_body(std::shared_ptr<App>, std::string session, std::uint32_t index) {
  seen.add(fmt::format("exam_goto {} {}", session, index));
  co_return;
}

// Echoes the config, so the reply text shows it read into records::ExamConfig and written back out
// field for field.
awaitable<records::ExamConfig> start_body(std::shared_ptr<App>, records::ExamConfig config) {
  seen.add("exam_start " + config.surface);
  co_return config;
}

// Takes a BlockingExecutor instead of an App, so registration accepts that first parameter too;
// nullopt comes back as "null".
awaitable<std::optional<std::string>> spelling_body(BlockingExecutor, std::string seat, std::string name,
                                                    std::optional<std::string> reason) {
  seen.add(fmt::format("request_spelling {} {} {}", seat, name, opt(reason)));
  co_return std::nullopt;
}

// The optional<bool> keeps "absent or null" (none) apart from false, which the assign_seats cases
// check.
awaitable<std::vector<int>> give_body(BlockingExecutor, std::vector<records::NewOwner> rows,
                                      std::optional<bool> empty_only) {
  seen.add(fmt::format("assign_seats {} rows emptyOnly={}", rows.size(),
                       empty_only ? (*empty_only ? "true" : "false") : "none"));
  co_return std::vector<int>{};
}

awaitable<std::int64_t> end_body(std::shared_ptr<App>, std::string seat, std::optional<std::uint64_t> era) {
  seen.add(fmt::format("end_learner {} era={}", seat, opt(era)));
  co_return 1;
}

// Locks the core itself through ShellAccess and records whether a core was stored; the gate lets
// such a body run before set-up.
awaitable<bool> lock_body(std::shared_ptr<ShellAccess> shell) {
  LockedCore locked = co_await shell->lock_core();
  seen.add(fmt::format("lock_app core={}", locked.core.has_value()));
  co_return true;
}

// Throws inside the coroutine; the trailing co_return is what makes this a coroutine, so the
// exception surfaces when the task is awaited. The reply text "NEEDS_PASSWORD: check in" puts the
// cloud code ahead of the outer context.
awaitable<std::string> failing_body(std::shared_ptr<App>) {
  throw Error::with_context("check in",
                            std::make_exception_ptr(cloud::CloudError("NEEDS_PASSWORD", "m", {})));
  co_return "";
}

// Registers all eight bodies under their table names; add checks each name and arity against the
// command table, as the registering test shows.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    d.add("exam_answer", &answer_body);
    d.add("exam_goto", &goto_body);
    d.add("exam_start", &start_body);
    d.add("request_spelling", &spelling_body);
    d.add("assign_seats", &give_body);
    d.add("end_learner", &end_body);
    d.add("lock_app", &lock_body);
    d.add("check_in", &failing_body);
    seen.take();
  }

  // Parses the argument text and blocks until the dispatcher's reply is ready.
  CommandReply call(std::string name, std::string args) {
    return rt.block_on(d.call(std::move(name), json_form::parse(args)));
  }

  // Builds the test app and stores a started core in the shell; until this runs, bodies that need
  // the core are answered "The app is still starting."
  void store_core() {
    app = lan::testing::make_test_app(dir, rt, 8081);
    rt.block_on(shell->store_started_core(lan::testing::make_started_core(app, fake.env())));
  }

  // Members are built in declaration order, and d takes rt and shell, so it must stay declared
  // after both.
  vellix::testing::TempDir dir;
  Runtime rt{2, 2};
  lan::testing::FakeEnv fake;
  std::shared_ptr<App> app;
  std::shared_ptr<Shell> shell = std::make_shared<Shell>();
  Dispatcher d{rt, shell};
};

// A reply is a success flag and a text: JSON text on success, the message on failure.
CommandReply ok(std::string text) { return {true, std::move(text)}; }
CommandReply err(std::string text) { return {false, std::move(text)}; }

// 45 table entries and 45 distinct names mean no name appears twice; the lookup is case-sensitive,
// so the capitalised name is not found.
TEST(CommandTableTest, FortyFiveDistinctNames) {
  std::set<std::string_view> names;
  for (const CommandSpec& c : command_table()) names.insert(c.name);
  EXPECT_EQ(command_table().size(), 45u);
  EXPECT_EQ(names.size(), 45u);
  EXPECT_EQ(find_command("Exam_catalogue"), nullptr);
}

// The core is stored first so the gate cannot hide argument errors or body results. An empty calls
// list in a case means the body never ran.
TEST_F(DispatcherTest, ArgumentsAreCheckedBeforeTheBodyRuns) {
  store_core();
  struct Case {
    std::string command;
    std::string args;
    CommandReply reply;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"exam_goto", R"({"sessionId":"s"})", err("command exam_goto missing required key index"), {}},
      {"exam_goto",
       R"({"sessionId":"s","index":-1})",
       err("invalid args `index` for command `exam_goto`: invalid value: integer `-1`, expected u64"),
       {}},
      {"exam_goto",
       R"({"sessionId":"s","index":1.5})",
       err("invalid args `index` for command `exam_goto`: invalid type: floating point `1.5`, expected u64"),
       {}},
      {"exam_goto",
       R"({"sessionId":"s","index":null})",
       err("invalid args `index` for command `exam_goto`: invalid type: null, expected u64"),
       {}},
      // Within the table's kind, but not the body's own integer width.
      {"exam_goto",
       R"({"sessionId":"s","index":4294967296})",
       err("invalid args `index` for command `exam_goto`: invalid value: integer `4294967296`, expected u32"),
       {}},
      {"exam_goto", R"({"sessionId":"s","index":3,"extra":[1]})", ok("null"), {"exam_goto s 3"}},
      // Keys are camelCase.
      {"exam_goto",
       R"({"session_id":"s","index":3})",
       err("command exam_goto missing required key sessionId"),
       {}},
      {"exam_goto",
       R"({"sessionId":7,"index":3})",
       err("invalid args `sessionId` for command `exam_goto`: invalid type: integer `7`, expected a string"),
       {}},
      // The first argument in table order that fails is the one reported.
      {"exam_answer", R"({"questionId":5})", err("command exam_answer missing required key sessionId"), {}},
      {"exam_answer",
       R"({"sessionId":"s","questionId":"q","option":null})",
       ok("[1,2]"),
       {"exam_answer s q none none none app=true"}},
      {"exam_answer",
       R"({"sessionId":"s","questionId":"q","option":4,"typed":"x","current":0})",
       ok("[1,2]"),
       {"exam_answer s q 4 \"x\" 0 app=true"}},
      {"exam_answer",
       R"({"sessionId":"s","questionId":"q","typed":false})",
       err("invalid args `typed` for command `exam_answer`: invalid type: boolean `false`, expected a "
           "string"),
       {}},
      {"request_spelling", R"({"seatId":"a","newName":"Ada"})", ok("null"), {"request_spelling a Ada none"}},
      // An optional flag: absent, null, true or false.
      {"assign_seats", R"({"rows":[]})", ok("[]"), {"assign_seats 0 rows emptyOnly=none"}},
      {"assign_seats", R"({"rows":[],"emptyOnly":null})", ok("[]"), {"assign_seats 0 rows emptyOnly=none"}},
      {"assign_seats",
       R"({"rows":[{"seatId":"s1","fullName":"A","username":"a"}],"emptyOnly":true})",
       ok("[]"),
       {"assign_seats 1 rows emptyOnly=true"}},
      {"assign_seats", R"({"rows":[],"emptyOnly":false})", ok("[]"), {"assign_seats 0 rows emptyOnly=false"}},
      {"assign_seats",
       R"({"rows":[],"emptyOnly":"yes"})",
       err("invalid args `emptyOnly` for command `assign_seats`: invalid type: string \"yes\", expected a "
           "boolean"),
       {}},
      // An optional whole number: absent, null or a number.
      {"end_learner", R"({"seatId":"s1"})", ok("1"), {"end_learner s1 era=none"}},
      {"end_learner", R"({"seatId":"s1","ownerEra":null})", ok("1"), {"end_learner s1 era=none"}},
      {"end_learner", R"({"seatId":"s1","ownerEra":3})", ok("1"), {"end_learner s1 era=3"}},
      {"end_learner",
       R"({"seatId":"s1","ownerEra":"3"})",
       err("invalid args `ownerEra` for command `end_learner`: invalid type: string \"3\", expected u64"),
       {}},
      {"exam_start",
       R"({"config":5})",
       err("invalid args `config` for command `exam_start`: invalid type: integer `5`, expected struct "
           "ExamConfig"),
       {}},
      {"exam_start",
       R"({"config":{"surface":"me","exam":"jamb","subjects":[],"year":null,"withTheory":false}})",
       ok(R"({"surface":"me","exam":"jamb","subjects":[],"year":null,"withTheory":false})"),
       {"exam_start me"}},
      // A command without a body checks its arguments all the same.
      {"reset_pin", R"({"seatId":"a"})", err("command reset_pin missing required key website"), {}},
      {"reset_pin",
       R"({"seatId":"a","website":"yes"})",
       err("invalid args `website` for command `reset_pin`: invalid type: string \"yes\", expected a "
           "boolean"),
       {}},
      {"reset_pin",
       R"({"seatId":"a","website":true})",
       err("reset_pin is not available in this build yet."),
       {}},
      {"centre_create_account",
       R"({"input":null})",
       err("centre_create_account is not available in this build yet."),
       {}},
      {"exam_catalogue", R"([1])", err("exam_catalogue is not available in this build yet."), {}},
      {"Exam_catalogue", "{}", err("Command Exam_catalogue not found"), {}},
      {"check_in", "{}", err("NEEDS_PASSWORD: check in"), {}},
  };
  // SCOPED_TRACE labels a failure with its command and arguments; take both checks and clears the
  // recorded calls after each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(call(c.command, c.args), c.reply);
    EXPECT_EQ(seen.take(), c.calls);
  }
}

// Before set-up, the core gate refuses a body that needs the core, while argument checks run ahead
// of the gate.
TEST_F(DispatcherTest, TheGateHoldsBodiesThatNeedTheCoreUntilSetUpStoresIt) {
  EXPECT_EQ(call("exam_goto", R"({"sessionId":"s","index":1})"), err("The app is still starting."));
  // Argument errors come before the gate.
  EXPECT_EQ(call("exam_goto", R"({"sessionId":"s"})"), err("command exam_goto missing required key index"));
  // A body that takes the shell's lock itself runs.
  EXPECT_EQ(call("lock_app", "{}"), ok("true"));
  // lock_app ran while the gate was closed and saw no core.
  EXPECT_EQ(seen.take(), std::vector<std::string>{"lock_app core=false"});

  // Once the core is stored, both kinds of body run, and lock_app now sees it.
  store_core();
  EXPECT_EQ(call("exam_goto", R"({"sessionId":"s","index":1})"), ok("null"));
  EXPECT_EQ(call("lock_app", "{}"), ok("true"));
  EXPECT_EQ(seen.take(), (std::vector<std::string>{"exam_goto s 1", "lock_app core=true"}));

  // The core taken out (the core's stop): as before set-up.
  auto taken = rt.block_on(shell->take_started_core());
  // Taking the core out returns the same app that was stored and closes the gate again.
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->app, app);
  EXPECT_EQ(call("exam_goto", R"({"sessionId":"s","index":1})"), err("The app is still starting."));
}

// dispatch returns true for a known command and answers later through the callback, so a held core
// lock can be shown to delay the reply.
TEST_F(DispatcherTest, TheGateWaitsForTheShellsLockAndDoesNotKeepIt) {
  store_core();
  auto held = std::make_shared<std::optional<LockedCore>>(rt.block_on(shell->lock_core()));
  std::promise<CommandReply> done;
  ASSERT_TRUE(d.dispatch("exam_goto", json_form::parse(R"({"sessionId":"s","index":2})"),
                         [&done](CommandReply r) { done.set_value(std::move(r)); }));
  auto reply = done.get_future();
  // Still pending after 100 ms: the gate is waiting on the lock held here.
  EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Dropping the LockedCore releases the lock; 20 s only bounds the wait on a slow machine.
  held->reset();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(reply.get(), ok("null"));
  // The lock is free again.
  EXPECT_TRUE(rt.block_on(shell->lock_core()).guard.owns());
}

// live polls every 5 ms, up to 2000 times (about 10 s), and answers "after" only if seats ran
// while it was still pending. That proves the second dispatch does not wait for the first to
// finish.
TEST_F(DispatcherTest, EveryCommandIsATaskOfItsOwn) {
  store_core();
  // The first command waits for the second, which is dispatched after it.
  auto second_ran = std::make_shared<std::atomic<bool>>(false);
  // add_raw takes a CommandContext and the raw argument Value and returns the reply text as-is,
  // with no typed argument checks.
  d.add_raw("live", [second_ran](CommandContext, Value) -> awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && !second_ran->load(); ++i) {
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return second_ran->load() ? "\"after\"" : "\"alone\"";
  });
  d.add_raw("seats", [second_ran](CommandContext, Value) -> awaitable<std::string> {
    *second_ran = true;
    co_return "[]";
  });
  std::promise<CommandReply> first, second;
  ASSERT_TRUE(d.dispatch("live", Value::object(), [&](CommandReply r) { first.set_value(std::move(r)); }));
  ASSERT_TRUE(d.dispatch("seats", Value::object(), [&](CommandReply r) { second.set_value(std::move(r)); }));
  EXPECT_EQ(second.get_future().get(), ok("[]"));
  EXPECT_EQ(first.get_future().get(), ok("\"after\""));
  // An unknown name makes dispatch return false, and the callback must never be called.
  EXPECT_FALSE(d.dispatch("no_such_command", Value::object(), [](CommandReply) { ADD_FAILURE(); }));
}

// add refuses a name not in the table and a body whose parameter count differs from the table
// entry; add_raw refuses unknown names too. A refused registration leaves no body behind.
TEST_F(DispatcherTest, RegisteringRefusesUnknownNamesAndOtherArities) {
  EXPECT_THROW(d.add("exam_stat", &goto_body), std::logic_error);
  EXPECT_THROW(d.add("exam_submit", &goto_body), std::logic_error);  // one argument, not two
  EXPECT_THROW(d.add_raw("nope", {}), std::logic_error);
  EXPECT_FALSE(d.has_body("exam_submit"));
  EXPECT_TRUE(d.has_body("exam_goto"));
}

// A cloud error reads "CODE: message". When wrapped, the innermost cloud code comes first, then
// only the outermost context, so "check in" and "deep" drop out. A wrapped plain Error shows only
// its context, other std exceptions show what(), and a non-exception shows "unknown error".
TEST(ErrorTextTest, CloudCodesStayInFront) {
  auto cloud = [](std::string code, std::string message) {
    return std::make_exception_ptr(cloud::CloudError(std::move(code), std::move(message), {}));
  };
  auto wrapped = [](std::string context, std::exception_ptr cause) {
    return std::make_exception_ptr(Error::with_context(std::move(context), std::move(cause)));
  };
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {cloud("ERROR", "M"), "ERROR: M"},
      {cloud("UNAUTHENTICATED", "Sign in again"), "UNAUTHENTICATED: Sign in again"},
      {wrapped("reauth", wrapped("check in", cloud("BAD", "deep"))), "BAD: reauth"},
      {std::make_exception_ptr(Error("Set a PIN first.")), "Set a PIN first."},
      {std::make_exception_ptr(Error("Couldn't reach Vellix: timed out")),
       "Couldn't reach Vellix: timed out"},
      {wrapped("open the keychain", std::make_exception_ptr(Error("locked"))), "open the keychain"},
      {std::make_exception_ptr(std::runtime_error("plain")), "plain"},
      {std::make_exception_ptr(42), "unknown error"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(c.error), c.text);
}

}  // namespace
}  // namespace vellix::commands
