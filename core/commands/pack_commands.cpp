#include "commands/pack_commands.hpp"

#include <fmt/format.h>

#include <exception>

#include "base/error.hpp"
#include "base/log.hpp"
#include "db/packs.hpp"
#include "state/app.hpp"
#include "sync/packs.hpp"

namespace vellix::commands {
namespace {
constexpr std::string_view kTarget = "vellix_core::packs";
}

awaitable<std::vector<records::PackRow>> list_packs(std::shared_ptr<App> app, bool refresh) {
  co_return co_await sync::list_packs(std::move(app), refresh);
}

awaitable<records::PackRow> download_pack(std::shared_ptr<App> app, std::string pack_id) {
  const std::uint64_t seen = co_await reset_count_outside_resets(app);
  db::Pack pack = co_await sync::fetch_and_store_pack(app, pack_id);

  // The pack is stored: pictures that do not come are no reason to fail.
  std::size_t pictures = 0;
  try {
    pictures = co_await sync::cache_pack_pictures(app, pack_id);
  } catch (const std::exception&) {
    // The pack does not open, or no client could be made: no pictures.
  }
  if (pictures > 0) log::info(kTarget, "{}: cached {} picture(s)", pack_id, pictures);

  records::PackRow row = records::pack_view(pack);
  // The pack and its pictures belong to the computer and outlive a reset;
  // the activity line is the account's.
  Door::Pass pass = co_await enter_unless_reset(app, seen);
  try {
    co_await db::add_activity(
        app->db, fmt::format("Downloaded {} questions for {}.", pack.questionCount, pack.subject),
        app->clock_ptr());
  } catch (const std::exception&) {
    // The activity list is a courtesy; the download stands.
  }
  co_return row;
}

awaitable<json_form::Value> remove_pack(std::shared_ptr<App> app, std::string pack_id) {
  co_await sync::clear_downloaded_pack(app->db, pack_id, app->pack_starts);
  app->forget_open_pack(pack_id);
  co_return json_form::Value(nullptr);
}

}  // namespace vellix::commands
