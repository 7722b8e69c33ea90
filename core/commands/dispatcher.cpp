/*
 * Maps desktop command names to their argument lists and bodies, and runs each call in three
 * steps. First it finds the spec by name, then checks each argument's presence and kind against
 * that spec, then awaits the registered body and turns its text or exception into a CommandReply.
 * The static table built by make_table is the only source of names: add_raw refuses any name not
 * in it, and the body map's keys are views into it. call awaits the reply in place, while dispatch
 * spawns the same work on the runtime and hands the reply to a callback.
 */
#include "commands/dispatcher.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>
#include <unordered_map>

#include "commands/account_commands.hpp"
#include "commands/centre_commands.hpp"
#include "commands/error_text.hpp"
#include "commands/exam_commands.hpp"
#include "commands/network_commands.hpp"
#include "commands/pack_commands.hpp"
#include "commands/room_commands.hpp"
#include "commands/sync_commands.hpp"

namespace vellix::commands {

namespace {

using K = ArgKind;

// Each entry pairs a command with its argument keys and kinds; spec_for_body compares only the
// number of arguments listed here with a body's arity.
std::vector<CommandSpec> make_table() {
  return {
      {"app_status", {}},
      {"set_api_endpoint", {{"endpoint", K::text}}},
      {"personal_sign_in", {{"username", K::text}, {"password", K::text}}},
      {"forgot_password", {{"email", K::text}}},
      {"centre_sign_in", {{"username", K::text}, {"password", K::text}}},
      {"centre_create_account", {{"input", K::json_value}}},
      {"reauth", {{"password", K::text}}},
      {"switch_to_centre", {}},
      {"sign_out", {}},
      {"centre_setup", {{"name", K::text}, {"state", K::text}, {"phone", K::text}}},
      {"centre_update", {{"name", K::text}, {"state", K::text}, {"phone", K::text}}},
      {"centre_stop", {}},
      {"seats", {}},
      {"assign_seats", {{"rows", K::record}, {"emptyOnly", K::optional_flag}}},
      {"reset_pin", {{"seatId", K::text}, {"website", K::flag}}},
      {"username_check", {{"username", K::text}}},
      {"request_spelling", {{"seatId", K::text}, {"newName", K::text}, {"reason", K::optional_text}}},
      {"set_admin_pin", {{"pin", K::text}}},
      {"set_lock_on", {{"on", K::flag}}},
      {"lock_app", {}},
      {"unlock_app", {{"pin", K::text}}},
      {"probe_online", {}},
      {"check_in", {}},
      {"sync_info", {}},
      {"list_packs", {{"refresh", K::flag}}},
      {"download_pack", {{"packId", K::text}}},
      {"remove_pack", {{"packId", K::text}}},
      {"live", {}},
      {"end_learner", {{"seatId", K::text}, {"ownerEra", K::optional_whole}}},
      {"centre_results", {}},
      {"network_refresh", {}},
      {"fix_firewall", {}},
      {"join_qr_svg", {}},
      {"exam_catalogue", {}},
      {"exam_open", {}},
      {"exam_start", {{"config", K::record}}},
      {"exam_question", {{"sessionId", K::text}, {"questionId", K::text}}},
      {"exam_answer",
       {{"sessionId", K::text},
        {"questionId", K::text},
        {"option", K::optional_whole},
        {"typed", K::optional_text},
        {"current", K::optional_whole}}},
      {"exam_goto", {{"sessionId", K::text}, {"index", K::whole}}},
      {"exam_submit", {{"sessionId", K::text}}},
      {"exam_result", {{"sessionId", K::text}}},
      {"past_results", {}},
      {"open_external", {{"url", K::text}}},
      {"save_text_file", {{"suggestedName", K::text}, {"contents", K::text}}},
      {"print_window", {}},
  };
}

// Only these three kinds may be left out of the arguments; every other kind is required.
bool is_optional(ArgKind kind) {
  return kind == K::optional_text || kind == K::optional_whole || kind == K::optional_flag;
}

// Checks one present value against its kind with the record reader's own
// words; gives the reader's message when it is of the wrong kind.
std::optional<std::string> kind_error(ArgKind kind, const json_form::Value& value) {
  // Each case reads the value and discards it; the only thing that matters is whether the reader
  // throws.
  try {
    switch (kind) {
      case K::text:
        json_form::from_value<std::string>(value);
        break;
      case K::flag:
        json_form::from_value<bool>(value);
        break;
      case K::whole:
        // whole and optional_whole are read as std::uint64_t.
        json_form::from_value<std::uint64_t>(value);
        break;
      case K::optional_text:
        json_form::from_value<std::optional<std::string>>(value);
        break;
      case K::optional_whole:
        json_form::from_value<std::optional<std::uint64_t>>(value);
        break;
      case K::optional_flag:
        json_form::from_value<std::optional<bool>>(value);
        break;
      case K::record:
        // The record's own reader checks it when the body's parameter is
        // read (the only argument of both commands that take a record).
      case K::json_value:
        // json_value accepts any JSON, so nothing is checked.
        break;
    }
  } catch (const json_form::ReadError& e) {
    // The reader's message becomes the end of the invalid-args text built in check_args.
    return e.message();
  }
  return std::nullopt;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // Built once on first use; because it is static, its strings outlive every Dispatcher, which the
  // string_view keys of the body map rely on.
  static const std::vector<CommandSpec> table = make_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  // Linear search; the first entry with the name wins.
  for (const CommandSpec& spec : command_table()) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

struct Dispatcher::Table {
  std::unordered_map<std::string_view, Body> bodies;  // keys view the static table
};

Dispatcher::Dispatcher(Runtime& rt, std::shared_ptr<Shell> shell)
    : rt_(rt), shell_(std::move(shell)), table_(std::make_shared<Table>()) {}

const json_form::Value& Dispatcher::null_value() {
  // A static null gives callers a reference that stays valid after any call.
  static const json_form::Value null;
  return null;
}

ArgumentError Dispatcher::invalid_args(std::string_view key, std::string_view command,
                                       std::string_view message) {
  // Same wording that check_args uses for a value of the wrong kind.
  return ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, command, message));
}

// Catches wiring mistakes at registration: an unknown name, or a body whose arity differs from the
// spec's argument count, throws logic_error.
const CommandSpec& Dispatcher::spec_for_body(std::string_view name, std::size_t arity) {
  const CommandSpec* spec = find_command(name);
  if (!spec) throw std::logic_error(fmt::format("no desktop command is called {}", name));
  if (spec->args.size() != arity) {
    throw std::logic_error(
        fmt::format("the body of {} takes {} arguments, the command has {}", name, arity, spec->args.size()));
  }
  return *spec;
}

void Dispatcher::add_raw(std::string_view name, Body body) {
  const CommandSpec* spec = find_command(name);
  if (!spec) throw std::logic_error(fmt::format("no desktop command is called {}", name));
  // Keyed by spec->name rather than the caller's view, so the key lives as long as the static
  // table; adding the same name twice replaces the earlier body.
  table_->bodies[spec->name] = std::move(body);
}

bool Dispatcher::has_body(std::string_view name) const { return table_->bodies.contains(name); }

std::shared_ptr<Dispatcher::Body> Dispatcher::body_of(const CommandSpec& spec) const {
  auto it = table_->bodies.find(spec.name);
  if (it == table_->bodies.end()) return nullptr;
  // The body is copied into its own shared_ptr, so a running call keeps it even if add_raw later
  // replaces the map entry.
  return std::make_shared<Body>(it->second);
}

namespace {

// Step 2 of a call: every argument of the command present and of its kind.
void check_args(const CommandSpec& spec, const json_form::Value& args) {
  for (const ArgSpec& arg : spec.args) {
    // args is always an object here because run_call replaces anything else before calling this.
    auto it = args.find(std::string(arg.key));
    if (it == args.end()) {
      // An absent optional argument is skipped; a present one, null included, still goes through
      // kind_error.
      if (is_optional(arg.kind)) continue;
      // A missing required key gets a different wording from a value of the wrong kind.
      throw ArgumentError(fmt::format("command {} missing required key {}", spec.name, arg.key));
    }
    if (auto message = kind_error(arg.kind, *it)) {
      throw ArgumentError(
          fmt::format("invalid args `{}` for command `{}`: {}", arg.key, spec.name, *message));
    }
  }
}

awaitable<CommandReply> run_call(std::shared_ptr<Dispatcher::Body> body, const CommandSpec* spec,
                                 CommandContext context, json_form::Value args) {
  CommandReply reply;
  try {
    // Non-object args such as null, an array or a number count as no arguments, so commands
    // without arguments still run and required keys report as missing.
    if (!args.is_object()) args = json_form::Value::object();
    check_args(*spec, args);
    // Arguments are checked first, so a bad call to a command with no body gets the argument
    // error.
    if (!body) throw Error(fmt::format("{} is not available in this build yet.", spec->name));
    // The awaitable is created and awaited inside the try, so a throw from either step lands in
    // the catches below.
    awaitable<std::string> running = (*body)(std::move(context), std::move(args));
    reply.text = co_await std::move(running);
    reply.ok = true;
  } catch (const ArgumentError& e) {
    // Argument errors show their own display text; every other exception goes through error_text.
    reply.text = e.display();
  } catch (...) {
    reply.text = error_text(std::current_exception());
  }
  // ok stays false whenever anything above threw.
  co_return reply;
}

}  // namespace

awaitable<CommandReply> Dispatcher::call(std::string name, json_form::Value args) {
  const CommandSpec* spec = find_command(name);
  // An unknown name is answered with ok false, without running anything.
  if (!spec) co_return CommandReply{false, fmt::format("Command {} not found", name)};
  std::shared_ptr<Body> body = body_of(*spec);
  // Each call gets the shell and the runtime's blocking executor.
  CommandContext context{shell_, rt_.blocking_executor()};
  co_return co_await run_call(std::move(body), spec, std::move(context), std::move(args));
}

bool Dispatcher::dispatch(std::string name, json_form::Value args, std::function<void(CommandReply)> reply) {
  const CommandSpec* spec = find_command(name);
  // Unlike call, an unknown name returns false here and the callback is never invoked.
  if (!spec) return false;
  std::shared_ptr<Body> body = body_of(*spec);
  CommandContext context{shell_, rt_.blocking_executor()};
  // Everything is moved into the spawned lambda, so the caller's values need not outlive dispatch;
  // spec points into the static table and stays valid.
  rt_.spawn([body = std::move(body), spec, context = std::move(context), args = std::move(args),
             reply = std::move(reply)]() mutable -> awaitable<void> {
    CommandReply outcome = co_await run_call(std::move(body), spec, std::move(context), std::move(args));
    // The callback runs from the spawned task, after dispatch has already returned true.
    reply(std::move(outcome));
  });
  return true;
}

// Table commands not registered here, such as open_external, save_text_file and print_window, have
// no body unless one is added some other way; until then run_call answers that they are not
// available in this build.
void register_core_commands(Dispatcher& d) {
  d.add("app_status", &app_status);
  d.add("set_api_endpoint", &set_api_endpoint);
  d.add("personal_sign_in", &personal_sign_in);
  d.add("forgot_password", &forgot_password);
  d.add("centre_sign_in", &centre_sign_in);
  d.add("centre_create_account", &centre_create_account);
  d.add("reauth", &reauth);
  d.add("switch_to_centre", &switch_to_centre);
  d.add("sign_out", &sign_out);
  d.add("centre_setup", &centre_setup);
  d.add("centre_update", &centre_update);
  d.add("centre_stop", &centre_stop);
  d.add("seats", &seats);
  d.add("assign_seats", &assign_seats);
  d.add("reset_pin", &reset_pin);
  d.add("username_check", &username_check);
  d.add("request_spelling", &request_spelling);
  d.add("set_admin_pin", &set_admin_pin);
  d.add("set_lock_on", &set_lock_on);
  d.add("lock_app", &lock_app);
  d.add("unlock_app", &unlock_app);
  d.add("exam_catalogue", &exam_catalogue);
  d.add("exam_question", &exam_question);
  d.add("exam_start", &exam_start);
  d.add("exam_open", &exam_open);
  d.add("exam_answer", &exam_answer);
  d.add("exam_goto", &exam_goto);
  d.add("exam_submit", &exam_submit);
  d.add("exam_result", &exam_result);
  d.add("past_results", &past_results);
  d.add("live", &live);
  d.add("end_learner", &end_learner);
  d.add("centre_results", &centre_results);
  d.add("network_refresh", &network_refresh);
  d.add("fix_firewall", &fix_firewall);
  d.add("join_qr_svg", &join_qr_svg);
  d.add("probe_online", &probe_online);
  d.add("check_in", &check_in);
  d.add("sync_info", &sync_info);
  d.add("list_packs", &list_packs);
  d.add("download_pack", &download_pack);
  d.add("remove_pack", &remove_pack);
}

}  // namespace vellix::commands
