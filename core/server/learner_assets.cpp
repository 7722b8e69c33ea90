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
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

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

Response page_reply(std::string_view data) {
  Response res;
  res.set_header("Content-Type", std::string(kPageType));
  res.set_header("Cache-Control", std::string(kNoCache));
  res.set_header("Content-Security-Policy", std::string(kLearnerPagePolicy));
  res.set_static_body(data);
  return res;
}

}  // namespace

std::optional<std::string_view> asset_lookup(AssetTable table, std::string_view path) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(table.begin(), table.end(), std::string_view(key),
                             [](const AssetEntry& e, std::string_view k) { return e.path < k; });
  if (it == table.end() || it->path != key) return std::nullopt;
  return it->data;
}

std::string_view content_type_for(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  for (const auto& [e, type] : kTypes)
    if (iequals(e, ext)) return type;
  return "application/octet-stream";
}

std::string_view builtin_learner_page() { return kBuiltinPage; }

Response serve_learner_app(AssetTable table, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty()) path = "/";
  std::string_view rest = path.substr(std::min(path.find_first_not_of('/'), path.size()));

  std::optional<std::string_view> data;
  if (!rest.empty()) data = asset_lookup(table, rest);
  if (!data) {
    if (auto page = asset_lookup(table, "index.html")) return page_reply(*page);
    if (auto page = asset_lookup(table, "learner.html")) return page_reply(*page);
    Response res;
    res.set_header("Content-Type", std::string(kPageType));
    res.set_header("Content-Security-Policy", std::string(kLearnerPagePolicy));
    res.set_static_body(kBuiltinPage);
    return res;
  }

  Response res;
  res.set_header("Content-Type", std::string(content_type_for(rest)));
  res.set_header("Cache-Control", std::string(rest.starts_with("app/") ? kImmutable : kNoCache));
  res.set_header("Content-Security-Policy", std::string(kLearnerPagePolicy));
  res.set_static_body(*data);
  return res;
}

}  // namespace vellix::server
