#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace vellix {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one well-formed sequence at `i`; gives its length, 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    auto n = decode(text, i, c);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode(std::string_view text) {
  // Forward over leading white space.
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    auto n = decode(text, start, c);
    if (!n || !is_white_space(c)) break;
    start += n;
  }
  // Walk forward recording where the trailing run of white space begins.
  std::size_t end = start, i = start;
  while (i < text.size()) {
    char32_t c;
    auto n = decode(text, i, c);
    if (!n) {
      end = ++i;  // invalid byte: keep it
      continue;
    }
    i += n;
    if (!is_white_space(c)) end = i;
  }
  return text.substr(start, end - start);
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < max_chars) {
    char32_t c;
    auto n = decode(text, i, c);
    i += n ? n : 1;
    ++count;
  }
  return text.substr(0, i);
}

std::size_t count_chars(std::string_view text) {
  std::size_t i = 0, count = 0;
  while (i < text.size()) {
    char32_t c;
    auto n = decode(text, i, c);
    i += n ? n : 1;
    ++count;
  }
  return count;
}

std::string to_lower_unicode(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace vellix
