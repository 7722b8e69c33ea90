#pragma once
// The learner web application built into the program image, and the
// fallback handler of the local server that answers from it.
//
// The table of files is generated at build time from the application's
// built files (see core/CMakeLists.txt); it is sorted in ascending byte
// order of the paths, and its bytes are served without a copy. Tests and
// benchmarks pass a table of their own.
//
// Thread-safety: everything here reads constant data only.

#include <optional>
#include <span>
#include <string_view>

#include "server/http_message.hpp"

namespace vellix::server {

struct AssetEntry {
  std::string_view path;  // relative, forward slashes, no leading slash
  std::string_view data;  // the file's bytes, static storage
  // The same bytes gzip-compressed (a smaller copy made at build time), or
  // empty when the file has none; static storage.
  std::string_view gzip{};
};

// A table sorted by path (bytewise, ascending).
using AssetTable = std::span<const AssetEntry>;

// The table built into this program.
AssetTable learner_assets();

// The entry whose path equals `path` with every backslash turned into a
// forward slash (bytewise, case-sensitive), or null.
const AssetEntry* asset_find(AssetTable table, std::string_view path);

// The data of that entry, or none.
std::optional<std::string_view> asset_lookup(AssetTable table, std::string_view path);

// Whether a request's Accept-Encoding headers (all of them, read as one
// list) accept gzip: a "gzip" or "x-gzip" coding (letter case ignored) of
// non-zero weight, or else "*" of non-zero weight. A coding listed with
// "q=0" (or a weight that cannot be read) is refused, "gzip;q=0" even when
// "*" is accepted; no header accepts nothing but the plain bytes.
bool accepts_gzip(const Headers& headers);

// The content type of a file by its extension (letter case ignored);
// "application/octet-stream" when it has none or one we do not know.
std::string_view content_type_for(std::string_view path);

// The Content-Security-Policy of every answer of the learner application
// (its page above all): scripts, styles, fonts and requests of its own
// server only, inline style (KaTeX sets style attributes; older phones know
// no finer directive) and the inlined KaTeX font, pictures also from
// anywhere, and no page may frame it.
inline constexpr std::string_view kLearnerPagePolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self'; font-src 'self' data:; "
    "style-src 'self' 'unsafe-inline'; img-src 'self' data: http: https:; frame-ancestors 'none'";

// The fallback of the local server, for every method: `target` is the
// request's path and query as sent (the query never takes part). A path
// that names no file answers the application's page; a table without a
// page answers the small built-in page (its inline style is allowed by the
// policy). Every answer carries kLearnerPagePolicy. A file with a gzip copy
// is answered with "Vary: Accept-Encoding", and with the copy and
// "Content-Encoding: gzip" when `gzip` (the client accepts it); the copies
// are never paths of their own. Never fails.
Response serve_learner_app(AssetTable table, std::string_view target, bool gzip = false);

// The built-in page, for a program built without its learner application.
std::string_view builtin_learner_page();

}  // namespace vellix::server
