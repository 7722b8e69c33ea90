#pragma once
// A strict reader of the date and time form of Internet messages (RFC 2822,
// section 3.3, with the obsolete zone names and two- and three-digit years of
// section 4.3), which HTTP servers send in their Date header: "Sun, 06 Nov
// 1994 08:49:37 GMT" reads, and so does "6 Nov 1994 08:49 +0100".
//
// Accepted, with runs of spaces and tabs as the folding white space and no
// comments:
//   [day-name ","] day month-name year hour ":" minute [":" second] zone
//   day-name    Mon .. Sun (any case); must be the weekday of the date
//   day         1 or 2 digits, a day of that month and year
//   month-name  Jan .. Dec (any case)
//   year        4 digits, 1900 or later; 2 digits (00-49 are 2000-2049,
//               50-99 1950-1999); 3 digits (plus 1900)
//   hour 00-23, minute 00-59, second 00-60 (a leap second reads as :59 plus
//               a second), each exactly 2 digits
//   zone        "+" or "-" and 4 digits (minutes 00-59); UT, GMT, EST, EDT,
//               CST, CDT, MST, MDT, PST, PDT (any case); a military letter
//               A-I, K-Z (any case), read as -0000 as the RFC advises
// White space may lead and trail. Anything else, curl's lenient forms among
// them (ISO dates, a missing zone, "Sunday", two-digit hours), is refused.

#include <optional>
#include <string_view>

#include "base/time.hpp"

namespace vellix::sync {

// The instant, or none when `text` is not such a date.
std::optional<SysTime> parse_rfc2822_date(std::string_view text);

}  // namespace vellix::sync
