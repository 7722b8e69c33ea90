#pragma once
// What the window lets its page do, as pure functions over URIs: the page
// lives in the app scheme (vellix://app/), never navigates out of it, and
// only pages of the app scheme may use the command bridge. GTK-free.

#include <optional>
#include <string_view>

#include "server/learner_assets.hpp"

namespace vellix::desktop {

// The app scheme, its one host and the start page.
inline constexpr char kAppScheme[] = "vellix";
inline constexpr char kAppOrigin[] = "vellix://app/";
inline constexpr char kStartPage[] = "vellix://app/index.html";

// The bridge's answer to a page outside the app scheme.
inline constexpr char kNotAllowed[] = "Not allowed.";

// Whether `uri` lies in the app scheme: it begins exactly with
// "vellix://app/".
bool is_app_uri(std::string_view uri);

// A navigation of any frame: allowed only into the app scheme.
enum class Navigation { allow, ignore };
Navigation decide_navigation(std::string_view uri);

// A request for a new window (window.open, a link with a target): never a
// window; a link that open_external accepts goes to the system's handler.
enum class NewWindow { open_externally, refuse };
NewWindow decide_new_window(std::string_view uri);

// Whether the command bridge answers a page showing `page_uri` (the web
// view's current URI; none before anything loaded).
bool bridge_allowed(std::optional<std::string_view> page_uri);

// A file of the app scheme: its bytes and content type.
struct AppFile {
  std::string_view data;
  std::string_view content_type;
};

// The file the app scheme serves for `uri`: the path after "vellix://app/"
// (query and fragment dropped) looked up in `table`; "vellix://app/" alone
// is the start page. None for another host or an unknown path.
std::optional<AppFile> app_scheme_file(server::AssetTable table, std::string_view uri);

}  // namespace vellix::desktop
