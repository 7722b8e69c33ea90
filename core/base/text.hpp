#pragma once
// Unicode helpers over UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>

namespace vellix {

// Removes leading and trailing characters of the Unicode White_Space
// property (ASCII blanks, NEL, NBSP, the U+2000 spaces, line and paragraph
// separators, ideographic space, ...). Invalid UTF-8 is left as it is.
std::string_view trim_unicode(std::string_view text);

// The first `max_chars` code points of `text` (all of it when shorter).
// Never splits a multi-byte sequence.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

// Number of code points.
std::size_t count_chars(std::string_view text);

// Whether two texts are equal when ASCII letter case is ignored (header
// names, media types, file extensions).
bool iequals(std::string_view a, std::string_view b);

// Full Unicode lower-casing (locale-independent, with the special mappings
// such as U+0130 and final sigma). Invalid UTF-8 sequences become U+FFFD.
std::string to_lower_unicode(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Length of the well-formed UTF-8 sequence starting at byte `i` (1 to 4), or
// 0 when no well-formed sequence starts there. `i` must be inside `text`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vellix
