/*
 * Decides what the web view may do. Only app-origin addresses are navigated or given the bridge,
 * new windows open outside only for external links, and app-scheme requests are served from the
 * built-in asset table.
 */
#include "policy.hpp"

#include "shell_commands.hpp"

namespace vellix::desktop {

bool is_app_uri(std::string_view uri) { return uri.starts_with(kAppOrigin); }

Navigation decide_navigation(std::string_view uri) {
  return is_app_uri(uri) ? Navigation::allow : Navigation::ignore;
}

NewWindow decide_new_window(std::string_view uri) {
  return is_external_link(uri) ? NewWindow::open_externally : NewWindow::refuse;
}

bool bridge_allowed(std::optional<std::string_view> page_uri) { return page_uri && is_app_uri(*page_uri); }

std::optional<AppFile> app_scheme_file(server::AssetTable table, std::string_view uri) {
  if (!is_app_uri(uri)) return std::nullopt;
  std::string_view path = uri.substr(std::string_view(kAppOrigin).size());
  // Query and fragment are cut off, so the origin followed by "?x=1" gives an empty path, which is
  // served as index.html.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty()) path = "index.html";
  std::optional<std::string_view> data = server::asset_lookup(table, path);
  if (!data) return std::nullopt;
  return AppFile{*data, server::content_type_for(path)};
}

}  // namespace vellix::desktop
