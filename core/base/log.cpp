/*
 * Keeps one process-wide logging state behind a shared mutex: the parsed filter, the colour flag,
 * a lazily made stderr logger and the registered captures. log() asks enabled() first, which reads
 * the filter under a shared lock. write() then escapes the target and message, emits the line, and
 * copies it into every live Capture. init, set_colour and the Capture constructor take the lock
 * exclusively and make the logger on first use, so writing before init still works with the
 * default filter.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include <unistd.h>

#include "base/text.hpp"

namespace vellix::log {
namespace {

// Only spaces and tabs are trimmed; any other white space stays part of a level or module name.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
    case Level::off: return "OFF";
  }
  return "?";
}

spdlog::level::level_enum to_spd(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

struct CaptureSink;

// ANSI colours of the level names: error red, warn yellow, info green,
// debug blue, trace cyan.
std::string_view colour_of(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[36m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    case Level::error: return "\x1b[31m";
    case Level::off: return "";
  }
  return "";
}
constexpr std::string_view kColourEnd = "\x1b[0m";

struct State {
  std::shared_mutex mu;
  Filter filter;
  bool colour = false;
  bool initialised = false;
  std::shared_ptr<spdlog::logger> logger;
  std::vector<CaptureSink*> captures;
};

// A function-local static, so the state is built on first use, whatever the order of static
// initialisation.
State& state() {
  static State s;
  return s;
}

std::shared_ptr<spdlog::logger> make_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("vellix", sink);
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);  // our filter decides
  return logger;
}

// The caller must hold the lock exclusively. The logger is made once; nothing here replaces it
// afterwards.
void ensure_init_locked(State& s) {
  if (!s.initialised) {
    s.logger = make_logger();
    s.initialised = true;
  }
}

}  // namespace

// Shared between a Capture and its sink, so lines() reads under the Impl's own mutex without
// taking the state lock.
struct Capture::Impl {
  mutable std::mutex mu;
  std::vector<std::string> lines;
};

namespace {
struct CaptureSink {
  std::shared_ptr<Capture::Impl> impl;
};
}  // namespace

// Case-insensitive after trimming, and "warning" is accepted beside "warn"; for example " Debug "
// gives debug.
std::optional<Level> parse_level(std::string_view text) {
  std::string t(trim(text));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "trace") return Level::trace;
  if (t == "debug") return Level::debug;
  if (t == "info") return Level::info;
  if (t == "warn" || t == "warning") return Level::warn;
  if (t == "error") return Level::error;
  if (t == "off") return Level::off;
  return std::nullopt;
}

// Each comma-separated piece is trimmed. A bare level sets the fallback (the last one wins), a
// bare name becomes a trace directive, and a module=level piece with an empty module or an unknown
// level is dropped. For example, "warn,db,sync=debug,x=loud" gives fallback warn and the
// directives db=trace and sync=debug.
Filter Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    auto comma = spec.find(',');
    auto piece = trim(spec.substr(0, comma));
    // Without a further comma the rest was the last piece, so spec becomes empty and the loop
    // ends.
    spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(piece)) {
        f.fallback = *l;
      } else {
        // A bare module name enables everything for it.
        f.directives.emplace_back(std::string(piece), Level::trace);
      }
      continue;
    }
    auto module = trim(piece.substr(0, eq));
    auto level = parse_level(piece.substr(eq + 1));
    if (module.empty() || !level) continue;
    f.directives.emplace_back(std::string(module), *level);
  }
  return f;
}

// Uses the longest directive that covers the target, else the fallback. With
// "warn,vellix_core::sync=debug", target "vellix_core::sync::pull" at debug is covered with limit
// debug, so it is enabled; "vellix_core::db" at info falls back to warn and is not.
bool Filter::enabled(std::string_view target, Level level) const {
  if (level == Level::off) return false;
  Level limit = fallback;
  size_t best = 0;
  bool found = false;
  for (const auto& [module, l] : directives) {
    // A prefix covers only when "::" follows it, so "db" covers "db::x" but not "dbx"; the size
    // test leaves room for those two characters.
    bool covers = target == module ||
                  (target.size() > module.size() + 1 && target.substr(0, module.size()) == module &&
                   target.substr(module.size(), 2) == "::");
    // The >= lets a later directive of the same length replace an earlier one, so a repeated
    // module takes its last level.
    if (covers && (!found || module.size() >= best)) {
      best = module.size();
      limit = l;
      found = true;
    }
  }
  // A limit of off silences everything under that directive.
  return limit != Level::off && level >= limit;
}

void init(std::string_view spec) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  ensure_init_locked(s);
  s.filter = Filter::parse(spec);
}

void set_colour(bool on) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  ensure_init_locked(s);
  s.colour = on;
}

// An optional compares equal to a string only when it holds one, so none and any other text both
// give automatic.
Style parse_style(std::optional<std::string_view> text) {
  if (text == "always") return Style::always;
  if (text == "never") return Style::never;
  return Style::automatic;
}

bool use_colour(Style style, bool stderr_is_terminal) {
  switch (style) {
    case Style::always: return true;
    case Style::never: return false;
    case Style::automatic: return stderr_is_terminal;
  }
  return false;
}

void init_from_env() {
  const char* env = std::getenv("VELLIX_LOG");
  // An empty VELLIX_LOG counts as unset and gives "info".
  init(env && *env ? env : "info");
  const char* style = std::getenv("VELLIX_LOG_STYLE");
  set_colour(use_colour(parse_style(style ? std::optional<std::string_view>(style) : std::nullopt),
                        ::isatty(STDERR_FILENO) == 1));
}

// Walks byte by byte. ASCII is handled directly; a byte above 0x7F is checked with
// utf8_sequence_length, so a whole well-formed sequence is copied at once. For ESC followed by
// "[2J", the output is a backslash, "x1b", then "[2J".
std::string escape_line_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  auto hex_byte = [&out](unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == '\\') {
        out += "\\\\";
      } else if (c >= 0x20 && c != 0x7F) {
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        hex_byte(c);
      }
      continue;
    }
    // A length of 0 marks a byte that does not start a well-formed sequence; it is written as \xNN
    // and the walk moves on by one byte.
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      hex_byte(c);
      ++i;
    } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080 to U+009F, the C1 controls (NEL, CSI, ...).
      out += "\\u00";
      const auto low = static_cast<unsigned char>(text[i + 1]);
      out += kHex[low >> 4];
      out += kHex[low & 0xF];
      i += 2;
    } else {
      // Other well-formed sequences, letters outside ASCII included, pass through unchanged.
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool enabled(std::string_view target, Level level) {
  auto& s = state();
  std::shared_lock lock(s.mu);
  return s.filter.enabled(target, level);
}

namespace {

// One line to the stderr sink; the caller holds the state's lock.
void emit_locked(State& s, std::string_view target, Level level, std::string_view message) {
  if (s.colour) {
    // The padding stays outside the colour, as in the plain layout.
    std::string_view name = level_name(level);
    // Pads to the width of five used by the plain layout: "INFO" gets one space, "ERROR" none.
    std::string_view pad = std::string_view("     ").substr(std::min<std::size_t>(name.size(), 5));
    s.logger->log(to_spd(level), "{}{}{}{} {}: {}", colour_of(level), name, kColourEnd, pad, target, message);
  } else {
    s.logger->log(to_spd(level), "{:<5} {}: {}", level_name(level), target, message);
  }
}

}  // namespace

namespace {

// Whether `text` holds anything escape_line_text would change (or any byte
// outside ASCII, which it then looks at closely).
bool needs_escaping(std::string_view text) {
  // A quick scan, so ordinary ASCII text is logged without building an escaped copy.
  return std::any_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c >= 0x7F || c == '\\';
  });
}

}  // namespace

void write(std::string_view target, Level level, std::string_view message) {
  std::string escaped_target, escaped_message;
  // The escaped copies live in these locals until the function returns, so the views that point at
  // them stay valid.
  if (needs_escaping(target)) target = escaped_target = escape_line_text(target);
  if (needs_escaping(message)) message = escaped_message = escape_line_text(message);
  auto& s = state();
  {
    std::shared_lock lock(s.mu);
    if (s.initialised) {
      emit_locked(s, target, level, message);
      for (auto* c : s.captures) {
        std::lock_guard g(c->impl->mu);
        // Captured lines carry no time stamp and no colour, and the level name is not padded.
        c->impl->lines.push_back(fmt::format("{} {}: {}", level_name(level), target, message));
      }
      return;
    }
  }
  // Reached only before any init. No Capture can exist yet, since each constructor initialises the
  // state, so only the stderr line is written; ensure_init_locked needs the exclusive lock.
  std::unique_lock lock(s.mu);
  ensure_init_locked(s);
  emit_locked(s, target, level, message);
}

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  auto& s = state();
  std::unique_lock lock(s.mu);
  ensure_init_locked(s);
  // The sink holds a shared reference to the Impl, and the destructor finds the sink again by that
  // pointer.
  s.captures.push_back(new CaptureSink{impl_});
}

// Removes this capture's sink under the exclusive lock, so no write can still be copying into it
// once the Capture is gone.
Capture::~Capture() {
  auto& s = state();
  std::unique_lock lock(s.mu);
  auto it = std::find_if(s.captures.begin(), s.captures.end(),
                         [&](CaptureSink* c) { return c->impl == impl_; });
  if (it != s.captures.end()) {
    delete *it;
    s.captures.erase(it);
  }
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard g(impl_->mu);
  return impl_->lines;
}

// A substring match over every collected line; false when none was collected.
bool Capture::contains(std::string_view needle) const {
  std::lock_guard g(impl_->mu);
  return std::any_of(impl_->lines.begin(), impl_->lines.end(),
                     [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

}  // namespace vellix::log
