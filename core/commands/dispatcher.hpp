#pragma once
// The desktop command dispatcher: the 45 command names with their argument
// keys and kinds, the bridge's argument checks, one task per command, the
// result as compact JSON text and the error as one text. The window and the
// headless driver (tools/vellixctl) both use it.
//
// A call runs, in this order:
//   1. the name is looked up (exactly, case-sensitively); an unknown name is
//      the caller's to refuse ("Command {} not found");
//   2. the arguments are read in the table's order: a required key that is
//      absent gives "command {name} missing required key {key}", a value of
//      the wrong kind "invalid args `{key}` for command `{name}`: {reader's
//      message}"; the body does not run then. Keys the command does not read
//      are ignored; an optional argument may be absent or null;
//   3. a body that needs the core passes the core gate ("The app is still
//      starting." before set-up has stored it);
//   4. the body runs; its result is written as compact JSON text ("null" for
//      a body that only acts), its error becomes error_text(error).
//
// Registering a body is one line: Dispatcher::add(name, &body). A body is a
// coroutine function taking its parameters by value. Parameters of these
// types are filled in by the dispatcher, wherever they stand:
//   std::shared_ptr<App>          the App from the core gate (the call passes
//                                 the gate first);
//   std::shared_ptr<ShellAccess>  the shell itself (for bodies that take its
//                                 lock themselves);
//   BlockingExecutor              the runtime's blocking pool;
// every other parameter takes the command's next argument in table order,
// read from its JSON value by the record rules (json_form::from_value).
// A command without a registered body answers "{name} is not available in
// this build yet." after its arguments were checked.
//
// Thread-safety: register every body before the first call; after that
// dispatch() and call() may be used from any thread at once.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "commands/network_commands.hpp"
#include "commands/shell.hpp"
#include "records/json_form.hpp"
#include "runtime/runtime.hpp"
#include "state/app.hpp"

namespace vellix::commands {

// The argument kinds of the command table.
enum class ArgKind {
  text,            // a string
  flag,            // true or false
  whole,           // a non-negative integer
  optional_text,   // a string, null, or absent
  optional_whole,  // a non-negative integer, null, or absent
  optional_flag,   // true, false, null, or absent
  record,          // an object or a list, read by the record's JSON form
  json_value,      // any JSON value, passed on unread
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
};

// The 45 commands in the table's order; no other name is accepted.
const std::vector<CommandSpec>& command_table();
// The command of that exact name, or null.
const CommandSpec* find_command(std::string_view name);

// An argument refused by the bridge; its text goes to the page unchanged.
class ArgumentError : public Error {
 public:
  using Error::Error;
};

// What a body may be handed besides its arguments.
struct CommandContext {
  std::shared_ptr<Shell> shell;
  BlockingExecutor blocking;
};

// How a call ended: the result's JSON text, or the error's text.
struct CommandReply {
  bool ok = false;
  std::string text;
  bool operator==(const CommandReply&) const = default;
};

class Dispatcher {
 public:
  // A body in its general form: gives the result's JSON text or throws.
  using Body = std::function<awaitable<std::string>(CommandContext context, json_form::Value args)>;

  Dispatcher(Runtime& rt, std::shared_ptr<Shell> shell);

  // Registers `body` for the command `name`. Throws std::logic_error when
  // the name is not in the table, or when the body takes another number of
  // arguments than the table gives the command.
  template <class R, class... P>
  void add(std::string_view name, awaitable<R> (*body)(P...));

  // Registers a body in its general form (arguments already checked by
  // kind, handed over as the JSON object of the call). The function object
  // is kept alive until each call of it has ended, so a capturing lambda
  // coroutine may be registered.
  void add_raw(std::string_view name, Body body);

  // Whether a body is registered for `name`.
  bool has_body(std::string_view name) const;

  // Starts the command as its own task on the runtime and returns true;
  // `reply` is called once, on a runtime thread, when it ends. An unknown
  // name returns false and starts nothing (`reply` is never called).
  // `args` should be a JSON object; anything else counts as no arguments.
  bool dispatch(std::string name, json_form::Value args, std::function<void(CommandReply)> reply);

  // The same call, awaited in the calling coroutine. An unknown name gives
  // the error "Command {} not found".
  awaitable<CommandReply> call(std::string name, json_form::Value args);

  const std::shared_ptr<Shell>& shell() const { return shell_; }

 private:
  struct Table;

  template <class T>
  struct Injected : std::bool_constant<std::is_same_v<T, std::shared_ptr<App>> ||
                                       std::is_same_v<T, std::shared_ptr<ShellAccess>> ||
                                       std::is_same_v<T, BlockingExecutor>> {};

  // For each parameter: its argument's position in the table, or -1 when
  // the dispatcher fills it in.
  template <class... P>
  static constexpr std::array<int, sizeof...(P)> arg_positions() {
    std::array<int, sizeof...(P)> out{};
    int next = 0;
    std::size_t i = 0;
    ((out[i++] = Injected<P>::value ? -1 : next++), ...);
    return out;
  }

  template <class T>
  using Slot = std::conditional_t<Injected<T>::value, std::monostate, T>;

  // Reads the argument at `position` as T (the kind was checked before).
  template <class T>
  static Slot<T> read_slot(const CommandSpec& spec, const json_form::Value& args, int position) {
    if constexpr (Injected<T>::value) {
      return {};
    } else {
      const ArgSpec& arg = spec.args[static_cast<std::size_t>(position)];
      auto it = args.find(std::string(arg.key));
      const json_form::Value& value = it == args.end() ? null_value() : *it;
      try {
        return json_form::from_value<T>(value);
      } catch (const json_form::ReadError& e) {
        throw invalid_args(arg.key, spec.name, e.message());
      }
    }
  }

  template <class T>
  static T take(const CommandContext& context, const std::shared_ptr<App>& app, Slot<T>& slot) {
    if constexpr (std::is_same_v<T, std::shared_ptr<App>>) {
      return app;
    } else if constexpr (std::is_same_v<T, std::shared_ptr<ShellAccess>>) {
      return context.shell;
    } else if constexpr (std::is_same_v<T, BlockingExecutor>) {
      return context.blocking;
    } else {
      return std::move(slot);
    }
  }

  template <class R, class... P, std::size_t... I>
  static awaitable<std::string> run_typed(awaitable<R> (*body)(P...), const CommandSpec* spec,
                                          CommandContext context, json_form::Value args,
                                          std::index_sequence<I...>) {
    constexpr auto positions = arg_positions<P...>();
    // Braced initialisation reads the arguments left to right, in table order.
    std::tuple<Slot<P>...> slots{read_slot<P>(*spec, args, positions[I])...};
    std::shared_ptr<App> app;
    if constexpr ((std::is_same_v<P, std::shared_ptr<App>> || ...)) {
      app = co_await await_core_app(context.shell);
    }
    // Work a reset cuts short answers once that reset has ended, and says
    // so when it did not go ahead (answer_cut_work).
    const std::uint64_t seen = app ? app->reset_count() : 0;
    std::exception_ptr failed;
    try {
      awaitable<R> running = body(take<P>(context, app, std::get<I>(slots))...);
      if constexpr (std::is_void_v<R>) {
        co_await std::move(running);
        co_return std::string("null");
      } else {
        R result = co_await std::move(running);
        co_return json_form::to_text(result);
      }
    } catch (...) {
      failed = std::current_exception();
    }
    if (app) co_await answer_cut_work(app, seen, failed);
    std::rethrow_exception(failed);
  }

  static const json_form::Value& null_value();
  static ArgumentError invalid_args(std::string_view key, std::string_view command, std::string_view message);
  // The command's spec; throws std::logic_error when the name is unknown or
  // its table arguments are not `arity`.
  static const CommandSpec& spec_for_body(std::string_view name, std::size_t arity);
  // A copy of the command's body, which the running call keeps; none when
  // the command has no body in this build.
  std::shared_ptr<Body> body_of(const CommandSpec& spec) const;

  Runtime& rt_;
  std::shared_ptr<Shell> shell_;
  std::shared_ptr<Table> table_;
};

template <class R, class... P>
void Dispatcher::add(std::string_view name, awaitable<R> (*body)(P...)) {
  static_assert((std::is_same_v<P, std::decay_t<P>> && ...), "command bodies take their parameters by value");
  constexpr std::size_t arity = ((Injected<P>::value ? 0 : 1) + ... + 0);
  const CommandSpec* spec = &spec_for_body(name, arity);
  add_raw(name, [body, spec](CommandContext context, json_form::Value args) {
    return run_typed(body, spec, std::move(context), std::move(args), std::index_sequence_for<P...>{});
  });
}

// Registers every command body of the core that is built.
void register_core_commands(Dispatcher& dispatcher);

}  // namespace vellix::commands
