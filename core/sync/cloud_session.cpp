/*
 * Keeps a cloud session two ways: save_session swaps App's token and writes both settings under a
 * pass of the door, while session_to_keep and write_session split the same work so that a caller's
 * writer job can store the settings in its own transaction and replace App's token itself.
 */
#include "sync/cloud_session.hpp"

#include "base/base64.hpp"
#include "crypto/seal.hpp"
#include "db/settings.hpp"
#include "records/json_form.hpp"
#include "state/app.hpp"

namespace vellix::sync {

awaitable<void> save_session(std::shared_ptr<App> app, std::uint64_t seen, Secret token,
                             records::StudentDto student) {
  // Sealing and Base64 happen before the door is entered, so the pass covers only the token swap
  // and the two writes.
  SessionToKeep session = session_to_keep(*app, std::move(token), std::move(student));
  Door::Pass pass = co_await enter_unless_reset(app, seen);
  app->set_cloud_token(session.token.expose());
  co_await db::set_setting(app->db, db::setting::kCloudToken, std::move(session.sealed));
  co_await db::set_json_setting(app->db, db::setting::kMe, std::move(session.me));
}

SessionToKeep session_to_keep(const App& app, Secret token, records::StudentDto student) {
  std::vector<std::uint8_t> sealed = crypto::seal(app.data_key, token.expose());
  return SessionToKeep{std::move(token), base64_encode(sealed), records::me_from_student(student)};
}

void write_session(db::Connection& conn, const SessionToKeep& session) {
  db::write_setting(conn, db::setting::kCloudToken, session.sealed);
  db::write_setting(conn, db::setting::kMe, json_form::to_text(session.me));
}

std::string serialize_check_in_summary(const CheckInSummary& summary) { return json_form::to_text(summary); }

}  // namespace vellix::sync
