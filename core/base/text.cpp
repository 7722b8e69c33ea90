/*
 * Helpers over UTF-8 text. Most of them walk the text with the private `decode`, which accepts one
 * well-formed sequence and rejects truncated, overlong and surrogate sequences and values past
 * U+10FFFF. `trim_unicode`, `cut_chars` and `count_chars` treat a byte that does not decode as a
 * one-byte unit and keep it. `utf8_lossy` uses its own per-lead-byte ranges so that each maximal
 * invalid subpart becomes one U+FFFD. Lower-casing is handed to ICU's root locale.
 */
#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace vellix {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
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
  // Lead byte 110xxxxx starts two bytes, 1110xxxx three, and 11110xxx four; a stray continuation
  // byte or 0xF8 and above gives 0.
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else
    return 0;
  // A sequence cut off by the end of the text counts as invalid.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // `min` rejects overlong forms; for example, C0 80 decodes to 0, which is below 0x80, so it
  // gives 0.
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

// The caller must keep `i` below `text.size()`, since `decode` reads `text[i]` unchecked.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  char32_t c;
  return decode(text, i, c);
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    int need = 0;
    // Narrowed first-continuation ranges reject bad sequences up front: E0 needs A0–BF (no
    // overlong), ED needs 80–9F (no surrogates), F0 needs 90–BF, and F4 needs 80–8F (at most
    // U+10FFFF). C0, C1 and F5–FF leave `need` at 0.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      need = 2;
    } else if (c == 0xED) {
      need = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      need = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      need = 3;
    } else if (c == 0xF4) {
      need = 3, hi = 0x8F;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < n) {
      auto d = static_cast<unsigned char>(s[j]);
      if (d < (got == 0 ? lo : 0x80) || d > (got == 0 ? hi : 0xBF)) break;
      ++got;
      ++j;
    }
    // For example, E2 82 followed by 'A' stops at 'A' with got 1, so E2 82 becomes one U+FFFD and
    // 'A' is handled next. A lone 0xFF (need 0) becomes one U+FFFD.
    if (need > 0 && got == need) {
      out.append(s.substr(i, j - i));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i = j;
  }
  return out;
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

bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // Only ASCII letters are folded; bytes of 0x80 and above must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < max_chars) {
    char32_t c;
    auto n = decode(text, i, c);
    // An undecodable byte counts as one character, so a valid multi-byte sequence is never split.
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
  // ICU takes the length as int32_t, so the size is narrowed here.
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace vellix
