/*
 * Fills the route table with this build's handlers and answers the health check, which reads two
 * settings and reports them beside the server's time and version; a failure to read either setting
 * leaves its default in place rather than failing the reply.
 */
#include "server/learner_routes.hpp"

#include "base/time.hpp"
#include "db/settings.hpp"
#include "records/centre.hpp"
#include "server/exam_routes.hpp"
#include "server/profile_routes.hpp"
#include "server/sign_in.hpp"
#include "state/app.hpp"

namespace vellix::server {

// One line per route.
Handlers default_handlers() {
  Handlers h;
  h.api_health = api_health;
  h.api_sign_in = api_sign_in;
  h.api_sign_out = api_sign_out;
  h.api_me = api_me;
  h.api_catalogue = api_catalogue;
  h.api_current_session = api_current_session;
  h.api_start_session = api_start_session;
  h.api_get_session = api_get_session;
  h.api_get_question = api_get_question;
  h.api_answer = api_answer;
  h.api_goto = api_goto;
  h.api_submit = api_submit;
  h.api_results = api_results;
  h.api_result_detail = api_result_detail;
  h.api_heartbeat = api_heartbeat;
  return h;
}

awaitable<Response> api_health(Call call) {
  std::shared_ptr<App> app = std::move(call.app);

  // Stays "none" when the setting is absent or its read throws.
  std::string mode = "none";
  try {
    std::optional<std::string> stored = co_await db::get_setting(app->db, db::setting::kMode);
    if (stored) mode = std::move(*stored);
  } catch (const std::exception&) {
    // Unreadable counts as absent: the route never fails.
  }

  // Null until a stored centre is read, so the reply always carries a centreName key, either null
  // or a string.
  json_form::Value centre_name = nullptr;
  // A centre that fails to read or decode counts as absent, like the mode above.
  try {
    std::optional<records::CentreStored> centre =
        co_await db::get_json_setting<records::CentreStored>(app->db, db::setting::kCentre);
    if (centre) centre_name = std::move(centre->name);
  } catch (const std::exception&) {
  }

  json_form::Value body = json_form::Value::object();
  body["centreName"] = std::move(centre_name);
  body["mode"] = std::move(mode);
  body["ok"] = true;
  // The time comes from the App's clock rather than from the system's directly.
  body["serverTime"] = format_rfc3339(app->clock().now());
  body["version"] = app->version;
  co_return json_reply(body);
}

}  // namespace vellix::server
