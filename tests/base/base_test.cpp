/*
 * Checks the base helpers one by one: error context chains and typed cause lookup, log filter
 * directives, escaping of logged text, the two time text forms and strict RFC 3339 parsing,
 * Unicode trimming, cutting and lowercasing, base64, SHA-256 and random UUIDs. Log tests read
 * formatted lines through log::Capture, which holds them as "LEVEL target: message". The
 * standard-error test points descriptor 2 at a temporary file and puts it back before reading, so
 * the rest of the run writes to the real stream.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>

#include "base/base64.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "crypto/hash.hpp"
#include "support/temp_dir.hpp"

namespace vellix {
namespace {

// A distinct Error subtype, so find<T> can be shown picking a typed cause out of a chain.
struct CloudLikeError : Error {
  using Error::Error;
};

TEST(ErrorTest, ContextChainDisplaysOutermostAndKeepsTheCause) {
  auto inner = std::make_exception_ptr(CloudLikeError("UNAUTHENTICATED"));
  // what() shows only the outermost context, chain() joins every level with ": ", and root() is
  // the innermost message.
  Error mid = Error::with_context("check in", inner);
  Error outer = Error::with_context("boot failed", std::make_exception_ptr(mid));
  EXPECT_STREQ(outer.what(), "boot failed");
  EXPECT_EQ(outer.chain(), "boot failed: check in: UNAUTHENTICATED");
  EXPECT_EQ(outer.root(), "UNAUTHENTICATED");
  ASSERT_NE(outer.find<CloudLikeError>(), nullptr);
  EXPECT_EQ(outer.find<CloudLikeError>()->display(), "UNAUTHENTICATED");
  EXPECT_EQ(Error("plain").find<CloudLikeError>(), nullptr);

  try {
    // The free with_context wraps a standard exception in an Error with the given context; FAIL()
    // only runs if nothing was thrown.
    with_context("open read conn", [] { throw std::runtime_error("disk I/O error"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "open read conn: disk I/O error");
  }
}

TEST(LogFilterTest, DirectivesCoverTheirModulesAndTheLongestWins) {
  using log::Level;
  // An empty spec enables info and above; a module directive covers its "::" children but not a
  // name that merely begins the same, the longest match wins in either order, "off" silences even
  // errors, and an unknown level such as "loud" is dropped while the trimmed rest applies.
  struct Case {
    const char* spec;
    const char* target;
    Level level;
    bool enabled;
  } cases[] = {
      {"", "vellix_core", Level::info, true},
      {"", "vellix_core", Level::debug, false},
      {"debug", "anything", Level::debug, true},
      {"warn", "vellix_core::db", Level::info, false},
      {"vellix_core=debug", "vellix_core::db", Level::debug, true},
      {"vellix_core=debug", "vellix_core_other", Level::debug, false},
      {"warn,vellix_core::sync=trace", "vellix_core::sync", Level::trace, true},
      {"warn,vellix_core::sync=trace", "vellix_core::db", Level::info, false},
      {"vellix_core=error,vellix_core::db=info", "vellix_core::db", Level::info, true},
      {"vellix_core::db=info,vellix_core=error", "vellix_core::db", Level::info, true},
      {"vellix_core=off", "vellix_core", Level::error, false},
      {"  info , bogus=loud ", "x", Level::info, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::Filter::parse(c.spec).enabled(c.target, c.level), c.enabled)
        << "spec '" << c.spec << "' target " << c.target;
  }
}

TEST(LogLineTest, ControlCharactersAndBrokenUtf8AreEscapedAndLettersKept) {
  struct Case {
    std::string_view text;
    std::string_view logged;
  } cases[] = {
      {"plain, with \\ and \"quotes\"", "plain, with \\\\ and \"quotes\""},
      // A backslash and an n, beside a line break: they read differently.
      {"C:\\new|\n", "C:\\\\new|\\n"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string_view("nul\0bell\a\x7f", 10), "nul\\x00bell\\x07\\x7f"},
      // The C1 controls: NEL, CSI, the last one; NBSP after them is a letter.
      {"\xc2\x85|\xc2\x9b" "2J|\xc2\x9f|\xc2\xa0", "\\u0085|\\u009b2J|\\u009f|\xc2\xa0"},
      {"Ọlọ́run, Chukwu, \xe2\x82\xa6" "500, \xf0\x9f\x93\x9d", "Ọlọ́run, Chukwu, \xe2\x82\xa6" "500, \xf0\x9f\x93\x9d"},
      // Bytes that are not UTF-8: alone, a sequence cut short, an overlong
      // line feed, a surrogate.
      {"\xff\xfe", "\\xff\\xfe"},
      {"cut \xe1\xbb", "cut \\xe1\\xbb"},
      {"\xc0\x8a", "\\xc0\\x8a"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(log::escape_line_text(c.text), c.logged) << c.logged;
}

// Plain ASCII goes through the same escaping: a backslash followed by an n
// and a line break are two different lines in the log.
TEST(LogLineTest, ALiteralBackslashNAndALineBreakLogDifferently) {
  // Info level must be on for both events to reach the capture.
  log::init("info");
  log::Capture capture;
  log::info("vellix_core::server", "name {}", "ada\\nobi");
  log::info("vellix_core::server", "name {}", "ada\nobi");
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"INFO vellix_core::server: name ada\\\\nobi",
                                                       "INFO vellix_core::server: name ada\\nobi"}));
}

// Text from outside with a line break and terminal escapes in it: the event
// is one line on standard error, and the only ESC bytes there are those of
// the level's colour.
TEST(LogLineTest, AnEventIsOneLineAndOnlyTheColourWritesEsc) {
  testing::TempDir dir;
  const std::string file = (dir.path() / "stderr.txt").string();
  // Flushing before swapping descriptor 2 keeps earlier buffered output out of the file; the dup
  // keeps the real stream for restoring.
  std::fflush(stderr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  std::FILE* out = std::fopen(file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  ::dup2(::fileno(out), 2);
  std::vector<std::string> captured;
  {
    log::Capture capture;
    log::set_colour(true);
    log::warn("vellix_core::sync", "picture {}: HTTP 404",
              "http://x/a.png\n2026-03-01T09:30:05.000Z ERROR vellix_core: forged\x1b[2J\xc2\x9b" "0m");
    // Colour is switched off again so later output in the process is plain.
    log::set_colour(false);
    captured = capture.lines();
  }
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::fclose(out);

  std::string written;
  {
    std::FILE* in = std::fopen(file.c_str(), "r");
    ASSERT_NE(in, nullptr);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in)) > 0;) written.append(buf, n);
    std::fclose(in);
  }
  // Exactly one line break, the event's own terminator, proves the embedded one was escaped; the
  // two ESC bytes are the colour codes around WARN, the injected ones having become text.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
  EXPECT_TRUE(written.ends_with('\n')) << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\x1b'), 2) << written;
  // The written form pads after the coloured level with two spaces, while the captured form below
  // uses one.
  EXPECT_NE(written.find("\x1b[33mWARN\x1b[0m  vellix_core::sync: picture http://x/a.png\\n2026-03-01T09:30:05.000Z "
                         "ERROR vellix_core: forged\\x1b[2J\\u009b0m: HTTP 404"),
            std::string::npos)
      << written;
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0],
            "WARN vellix_core::sync: picture http://x/a.png\\n2026-03-01T09:30:05.000Z ERROR vellix_core: "
            "forged\\x1b[2J\\u009b0m: HTTP 404");
}

// Builds a UTC time point from calendar fields plus nanoseconds.
SysTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns) {
  using namespace std::chrono;
  return sys_days(year_month_day{year{y}, month{mo}, day{d}}) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

// The store form always has three fractional digits and truncates (123456789 ns gives .123,
// 999999999 gives .999); the general form omits a zero fraction, else uses three, six or nine
// digits, and parses back to the same time.
TEST(TimeTest, TheTwoTextForms) {
  struct Case {
    std::int64_t ns;
    const char* store;
    const char* general;
  } cases[] = {
      {0, "2026-03-01T09:30:05.000Z", "2026-03-01T09:30:05+00:00"},
      {123000000, "2026-03-01T09:30:05.123Z", "2026-03-01T09:30:05.123+00:00"},
      {120000000, "2026-03-01T09:30:05.120Z", "2026-03-01T09:30:05.120+00:00"},
      {123456000, "2026-03-01T09:30:05.123Z", "2026-03-01T09:30:05.123456+00:00"},
      {123456789, "2026-03-01T09:30:05.123Z", "2026-03-01T09:30:05.123456789+00:00"},
      {999999999, "2026-03-01T09:30:05.999Z", "2026-03-01T09:30:05.999999999+00:00"},
  };
  for (const auto& c : cases) {
    auto t = at(2026, 3, 1, 9, 30, 5, c.ns);
    EXPECT_EQ(format_store_time(t), c.store);
    EXPECT_EQ(format_rfc3339(t), c.general);
    EXPECT_EQ(parse_rfc3339(c.general), t);
  }
  EXPECT_EQ(format_store_time(at(1999, 12, 31, 23, 59, 59, 0)), "1999-12-31T23:59:59.000Z");
}

TEST(TimeTest, StrictRfc3339Parsing) {
  // Offsets are removed: 10:30+01:00 is 09:30 UTC and 00:10-00:30 is 00:40; lower-case t and z are
  // accepted, and digits beyond nine are dropped rather than rounded.
  EXPECT_EQ(parse_rfc3339("2026-03-01T10:30:05+01:00"), at(2026, 3, 1, 9, 30, 5, 0));
  EXPECT_EQ(parse_rfc3339("2026-03-01t09:30:05.5z"), at(2026, 3, 1, 9, 30, 5, 500000000));
  EXPECT_EQ(parse_rfc3339("2026-03-01T00:10:00-00:30"), at(2026, 3, 1, 0, 40, 0, 0));
  EXPECT_EQ(parse_rfc3339("2024-02-29T00:00:00.1234567891Z"), at(2024, 2, 29, 0, 0, 0, 123456789));
  // Rejected: a missing time or offset, a space for T, impossible dates such as 30 February or 29
  // February 2023, hour 24, minute 60, second 61, an empty fraction, an offset without a colon or
  // of 24 hours, trailing text, short year or month, and a space before Z.
  for (const char* bad : {"", "2026-03-01", "2026-03-01 09:30:05Z", "2026-03-01T09:30:05", "2026-02-30T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-03-01T24:00:00Z",
                          "2026-03-01T09:60:00Z", "2026-03-01T09:30:61Z", "2026-03-01T09:30:05.Z",
                          "2026-03-01T09:30:05+0100", "2026-03-01T09:30:05+24:00", "2026-03-01T09:30:05Zjunk",
                          "26-03-01T09:30:05Z", "2026-3-01T09:30:05Z", "2026-03-01T09:30:05 Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
}

// Only Unicode White_Space at either end is removed, NEL and the line separator included;
// zero-width space is kept, and invalid bytes at the ends stop trimming.
TEST(TextTest, TrimCutAndLower) {
  struct Trim {
    const char* in;
    const char* out;
  } trims[] = {
      {"  ada  ", "ada"},
      {"\u00a0\u3000ada\u2003\u2028", "ada"},
      {"\t\n\v\f\r ada \u0085", "ada"},
      {"\u200bada\u200b", "\u200bada\u200b"},  // zero-width space is not White_Space
      {"a b", "a b"},
      {"   ", ""},
      {"\xff ada \xff", "\xff ada \xff"},
  };
  for (const auto& t : trims) EXPECT_EQ(trim_unicode(t.in), t.out) << t.in;

  // Cutting counts code points, not bytes: the emoji is one character of four bytes.
  EXPECT_EQ(cut_chars("héllo", 2), "hé");
  EXPECT_EQ(cut_chars("日本語", 2), "日本");
  EXPECT_EQ(cut_chars("ab", 5), "ab");
  EXPECT_EQ(cut_chars("😀x", 1), "😀");
  EXPECT_EQ(count_chars("日本語x"), 4u);

  EXPECT_EQ(to_lower_unicode("ADA.Obi"), "ada.obi");
  EXPECT_EQ(to_lower_unicode("ÉMILE"), "émile");
  // Full case mapping: İ grows to i plus a combining dot, and a final capital sigma becomes σ, not
  // the final form ς.
  EXPECT_EQ(to_lower_unicode("İ"), "i\u0307");
  EXPECT_EQ(to_lower_unicode("ΟΔΟΣ"), "οδος");
  EXPECT_TRUE(is_valid_utf8("ok é 日"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));       // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));   // surrogate
}

TEST(EncodingTest, Base64Sha256AndUuid) {
  struct B64 {
    const char* plain;
    const char* encoded;
  } vectors[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(v.plain)), v.encoded);
    auto back = base64_decode(v.encoded);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::string(back->begin(), back->end()), v.plain);
  }
  // Rejected: missing or wrong padding, a trailing newline, a character outside the alphabet, and
  // "Zh==", whose leftover bits are not zero.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm9v!", "Zh=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }

  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Lower-case hex with version nibble 4 and variant digit 8, 9, a or b.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto u = uuid_v4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  // A hundred values, all distinct.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace vellix
