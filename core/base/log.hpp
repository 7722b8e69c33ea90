#pragma once
// Levelled logging with a target naming the module ("vellix_core::db").
//
// The filter comes from VELLIX_LOG: either one level ("debug") or a list of
// "module=level" directives with an optional bare default level
// ("warn,vellix_core::sync=debug"). A directive for a module also covers every
// target below it ("vellix_core" covers "vellix_core::db"); the longest
// matching directive wins. Without the variable the level is info.
//
// Lines go to standard error as "{time} {LEVEL} {target}: {message}", the
// level name coloured as VELLIX_LOG_STYLE says (see Style). One event is
// one line: the target and message are written through escape_line_text,
// so text from outside (a URL from a pack, a name, a server's reply) can
// neither break a line nor reach the terminal as a control sequence; only
// the colouring writes ESC.

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellix::log {

enum class Level { trace = 0, debug, info, warn, error, off };

std::optional<Level> parse_level(std::string_view text);

struct Filter {
  Level fallback = Level::info;
  std::vector<std::pair<std::string, Level>> directives;

  // Parses "level" or "module=level,...". Unknown pieces are skipped.
  static Filter parse(std::string_view spec);
  bool enabled(std::string_view target, Level level) const;
};

// Whether the level names on standard error are coloured: VELLIX_LOG_STYLE
// "always" or "never"; anything else (or nothing) is automatic: colour only
// when standard error is a terminal.
enum class Style { automatic, always, never };

// The style a VELLIX_LOG_STYLE value names (exact, lower case); automatic
// for any other text or none.
Style parse_style(std::optional<std::string_view> text);
// Whether lines are coloured in `style` when standard error is (or is not)
// a terminal.
bool use_colour(Style style, bool stderr_is_terminal);

// Sets the filter (and the stderr sink on first use). Thread-safe.
void init(std::string_view spec);
// Sets whether level names on standard error are coloured (off until set).
// Thread-safe.
void set_colour(bool on);
// init() with VELLIX_LOG, default "info", and the colour of
// VELLIX_LOG_STYLE.
void init_from_env();

// `text` as it may stand in one log line: the C0 controls, DEL and the C1
// controls (U+0080 to U+009F) escaped as "\n", "\r", "\t", "\x1b",
// "\x7f", "\u0085" and the like, each byte that is not part of
// well-formed UTF-8 as "\xNN" (lower-case hexadecimal), and the backslash
// itself as "\\", so that an escape in the line always stands for one
// character (a line break reads "\n", a backslash and an n "\\n"). Every
// other character, letters outside ASCII included, stays as it is.
std::string escape_line_text(std::string_view text);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::trace, t, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::debug, t, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::info, t, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::warn, t, f, std::forward<A>(a)...); }
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) { log(Level::error, t, f, std::forward<A>(a)...); }

// Collects the lines written while it lives, as "LEVEL target: message"
// (for tests and diagnostics). Lines are still filtered.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;

  struct Impl;  // opaque

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vellix::log
