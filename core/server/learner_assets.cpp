/*
 * Serves the embedded learner application from a table of static assets sorted by path, and
 * decides from Accept-Encoding whether an asset's gzip copy may be sent. serve_learner_app strips
 * the query and leading slashes, looks the rest up with asset_find, and answers with a typed,
 * cacheable asset. Any path it cannot find gets the learner page instead: index.html, else
 * learner.html, else the built-in notice page, so the page's own routes load the page. Every
 * answer carries the learner page's Content-Security-Policy.
 */
#include "server/learner_assets.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "base/text.hpp"

namespace vellix::server {

namespace {

constexpr std::string_view kPageType = "text/html; charset=utf-8";
constexpr std::string_view kNoCache = "no-cache";
// One year, for files under app/; everything else is revalidated with no-cache.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// Extensions are matched without regard to case by content_type_for; anything not listed is sent
// as application/octet-stream.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ttf", "font/ttf"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"ico", "image/x-icon"},
}};

constexpr std::string_view kBuiltinPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vellix</title>
<style>
html, body { height: 100%; margin: 0; }
body { display: flex; align-items: center; justify-content: center; background: #f6f8fb; color: #222D3F;
  font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
.card { background: #ffffff; border: 1px solid #e3e7ee; border-radius: 16px; padding: 32px; max-width: 420px;
  margin: 16px; text-align: center; }
h1 { color: #1787CC; margin-top: 0; }
</style>
</head>
<body>
<div class="card">
<h1>Vellix centre</h1>
<p>The centre computer is running, but the student app was not built into it. Run <code>pnpm --dir ui build</code> and rebuild the app.</p>
</div>
</body>
</html>
)";

// The body of a file: its gzip copy to a client that takes it, else its
// bytes. A file with a copy says that its answer depends on the request's
// Accept-Encoding, whichever form is sent, so no cache hands one client the
// other's.
void set_asset_body(Response& res, const AssetEntry& entry, bool gzip) {
  // Without a gzip copy the plain bytes go out and no Vary header is set, since the answer then
  // does not depend on Accept-Encoding.
  if (entry.gzip.empty()) {
    res.set_static_body(entry.data);
    return;
  }
  res.set_header("Vary", "Accept-Encoding");
  if (gzip) {
    res.set_header("Content-Encoding", "gzip");
    res.set_static_body(entry.gzip);
  } else {
    res.set_static_body(entry.data);
  }
}

Response page_reply(const AssetEntry& page, bool gzip) {
  Response res;
  res.set_header("Content-Type", std::string(kPageType));
  res.set_header("Cache-Control", std::string(kNoCache));
  res.set_header("Content-Security-Policy", std::string(kLearnerPagePolicy));
  set_asset_body(res, page, gzip);
  return res;
}

constexpr std::string_view kSpaces = " \t";

std::string_view trim_spaces(std::string_view s) {
  std::size_t first = s.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  // Example: " \tgzip " gives "gzip"; a string of only spaces and tabs gives empty.
  return s.substr(first, s.find_last_not_of(kSpaces) - first + 1);
}

// A weight ("1", "0.5", "0.000"): whether it is above zero. One that does
// not follow the rule (at most three decimals, not above 1) counts as zero.
bool weight_above_zero(std::string_view q) {
  // Traced: "0.5" passes with decimals "5", nonzero, so true; "0" has no decimals, so false; "1.5"
  // is false at the '1' rule below; "0.0001" is six characters, so false; "2" fails here.
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return false;
  std::string_view decimals;
  if (q.size() > 1) {
    if (q[1] != '.' || q.size() > 5) return false;
    decimals = q.substr(2);
  }
  bool nonzero = false;
  for (char c : decimals) {
    if (c < '0' || c > '9') return false;
    if (c != '0') nonzero = true;
  }
  if (q[0] == '1') return !nonzero;  // "1", "1.", "1.000"; "1.5" is no weight
  return nonzero;
}

// One element of Accept-Encoding ("gzip;q=0.8"): its coding, and whether
// its weight is above zero (no weight is 1).
std::pair<std::string_view, bool> coding_and_weight(std::string_view element) {
  std::size_t semi = element.find(';');
  std::string_view coding = trim_spaces(element.substr(0, semi));
  // With no q parameter the coding is accepted; when q appears more than once, the last one
  // decides.
  bool accepted = true;
  while (semi != std::string_view::npos) {
    element = element.substr(semi + 1);
    semi = element.find(';');
    std::string_view param = trim_spaces(element.substr(0, semi));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim_spaces(param.substr(0, eq)), "q"))
      accepted = weight_above_zero(trim_spaces(param.substr(eq + 1)));
  }
  return {coding, accepted};
}

}  // namespace

bool accepts_gzip(const Headers& headers) {
  // Per coding once listed: whether none of its listings refuses it.
  std::optional<bool> gzip;
  std::optional<bool> any;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (!iequals(headers.name(i), "accept-encoding")) continue;
    std::string_view list = headers.value(i);
    // `<=` lets the element after the last comma be read too, and an empty list is one empty
    // element that matches nothing.
    for (std::size_t from = 0; from <= list.size();) {
      std::size_t comma = std::min(list.find(',', from), list.size());
      auto [coding, accepted] = coding_and_weight(list.substr(from, comma - from));
      from = comma + 1;
      std::optional<bool>* slot = nullptr;
      if (iequals(coding, "gzip") || iequals(coding, "x-gzip"))
        slot = &gzip;
      else if (coding == "*")
        slot = &any;
      // A coding refused in any listing stays refused: "gzip, gzip;q=0" gives false. An explicit
      // gzip entry outranks "*", so "gzip;q=0, *" is false, "*" alone is true, and no header at
      // all is false.
      if (slot) *slot = slot->value_or(true) && accepted;
    }
  }
  if (gzip) return *gzip;
  return any.value_or(false);
}

const AssetEntry* asset_find(AssetTable table, std::string_view path) {
  std::string key(path);
  // Backslashes become slashes before the search, so a path written with backslash separators
  // finds the same entry as with slashes.
  std::replace(key.begin(), key.end(), '\\', '/');
  // lower_bound needs the table sorted by path in ascending order; the equality check after it
  // rejects the nearest larger path.
  auto it = std::lower_bound(table.begin(), table.end(), std::string_view(key),
                             [](const AssetEntry& e, std::string_view k) { return e.path < k; });
  if (it == table.end() || it->path != key) return nullptr;
  return &*it;
}

std::optional<std::string_view> asset_lookup(AssetTable table, std::string_view path) {
  const AssetEntry* entry = asset_find(table, path);
  if (!entry) return std::nullopt;
  return entry->data;
}

std::string_view content_type_for(std::string_view path) {
  // rfind gives npos without a slash, and npos + 1 wraps to 0, so the whole path is the file name.
  std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  auto dot = name.rfind('.');
  // A name with no dot, or one starting with a dot like ".env", has no extension and is sent as
  // octet-stream; "x.JS" gives text/javascript.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  for (const auto& [e, type] : kTypes)
    if (iequals(e, ext)) return type;
  return "application/octet-stream";
}

std::string_view builtin_learner_page() { return kBuiltinPage; }

Response serve_learner_app(AssetTable table, std::string_view target, bool gzip) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  // Leading slashes are removed: "//app/x.js" gives "app/x.js", and "/" gives empty, which goes
  // straight to the page fallback.
  std::string_view rest = path.substr(std::min(path.find_first_not_of('/'), path.size()));

  const AssetEntry* entry = nullptr;
  if (!rest.empty()) entry = asset_find(table, rest);
  if (!entry) {
    // index.html is preferred over learner.html when both are in the table.
    if (const AssetEntry* page = asset_find(table, "index.html")) return page_reply(*page, gzip);
    if (const AssetEntry* page = asset_find(table, "learner.html")) return page_reply(*page, gzip);
    Response res;
    res.set_header("Content-Type", std::string(kPageType));
    res.set_header("Content-Security-Policy", std::string(kLearnerPagePolicy));
    // Reached only when the table holds neither page; the notice page is static text and is never
    // gzipped.
    res.set_static_body(kBuiltinPage);
    return res;
  }

  Response res;
  res.set_header("Content-Type", std::string(content_type_for(rest)));
  // Only files under app/ are cached for a year; the page and the other assets are revalidated.
  res.set_header("Cache-Control", std::string(rest.starts_with("app/") ? kImmutable : kNoCache));
  res.set_header("Content-Security-Policy", std::string(kLearnerPagePolicy));
  set_asset_body(res, *entry, gzip);
  return res;
}

}  // namespace vellix::server
