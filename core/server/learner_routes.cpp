#include "server/learner_routes.hpp"

#include "base/time.hpp"
#include "db/settings.hpp"
#include "records/centre.hpp"
#include "server/sign_in.hpp"
#include "state/app.hpp"

namespace vellix::server {

// One line per route. A route whose handler is not built yet answers 501
// NOT_BUILT naming it; building one means replacing its line here.
Handlers default_handlers() {
  Handlers h;
  h.api_health = api_health;
  h.api_sign_in = api_sign_in;
  h.api_sign_out = api_sign_out;
  h.api_me = not_built("api_me");
  h.api_catalogue = not_built("api_catalogue");
  h.api_current_session = not_built("api_current_session");
  h.api_start_session = not_built_body<records::StartReq>("api_start_session");
  h.api_get_session = not_built("api_get_session");
  h.api_get_question = not_built("api_get_question");
  h.api_answer = not_built_body<records::AnswerReq>("api_answer");
  h.api_goto = not_built_body<records::GotoReq>("api_goto");
  h.api_submit = not_built("api_submit");
  h.api_results = not_built("api_results");
  h.api_result_detail = not_built("api_result_detail");
  h.api_heartbeat = not_built("api_heartbeat");
  return h;
}

awaitable<Response> api_health(Call call) {
  std::shared_ptr<App> app = std::move(call.app);

  std::string mode = "none";
  try {
    std::optional<std::string> stored = co_await db::get_setting(app->db, db::setting::kMode);
    if (stored) mode = std::move(*stored);
  } catch (const std::exception&) {
    // Unreadable counts as absent: the route never fails.
  }

  json_form::Value centre_name = nullptr;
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
  body["serverTime"] = format_rfc3339(app->clock().now());
  body["version"] = app->version;
  co_return json_reply(body);
}

}  // namespace vellix::server
