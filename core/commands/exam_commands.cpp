/*
 * Bodies of the desktop exam commands, each handed the App by the dispatcher and delegating the
 * work to the exam and database layers. Commands that change a session (start, answer, goto,
 * submit) first take a pass through App's door and hold it until they return. Picture references
 * in questions and results are rewritten as addresses the desktop window can load before the view
 * is returned. Submitting also starts a background check-in that carries the new, unsent result.
 */
#include "commands/exam_commands.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "base/error.hpp"
#include "cloud/device.hpp"
#include "db/packs.hpp"
#include "db/sessions.hpp"
#include "db/settings.hpp"
#include "exam/catalogue.hpp"
#include "exam/questions.hpp"
#include "exam/results.hpp"
#include "exam/start.hpp"
#include "exam/submit.hpp"
#include "records/account.hpp"
#include "records/session_view.hpp"
#include "state/app.hpp"

namespace vellix::commands {

awaitable<records::QuestionView> exam_question(std::shared_ptr<App> app, std::string session_id,
                                               std::string question_id) {
  records::QuestionView view =
      co_await exam::session_question(app, std::move(session_id), std::move(question_id));
  // The stored picture reference is first resolved to the question's asset path, then turned into
  // a local address; this runs after the question read, so every failure listed for this command
  // comes before it.
  view.imageUrl = exam::local_asset_url(exam::question_asset_path(*app, view.imageUrl), *app);
  co_return view;
}

awaitable<records::ExamCatalogue> exam_catalogue(std::shared_ptr<App> app) {
  std::vector<db::Pack> packs = co_await db::all_packs(app->db);
  co_return exam::exam_catalogue_of(packs);
}

namespace {

// Pictures of a result's corrections as addresses the desktop window loads.
void desktop_pictures(records::SessionView& view, const App& app) {
  // A session without a result has no corrections to rewrite.
  if (!view.result) return;
  for (auto& c : view.result->corrections) c.imageUrl = exam::local_asset_url(c.imageUrl, app);
}

}  // namespace

awaitable<records::SessionView> exam_start(std::shared_ptr<App> app, records::ExamConfig config) {
  // The pass is a local, so it is held until the session has started.
  Door::Pass pass = co_await app->door.enter();
  std::optional<records::Me> me = co_await db::get_json_setting<records::Me>(app->db, db::setting::kMe);
  // No stored account, or one that does not read as the account record, ends the start here.
  if (!me) throw Error("Sign in first.");
  // The session belongs to the stored account: its username and the full name built from it.
  exam::SessionOwner owner{.username = me->username, .displayName = cloud::student_full_name(*me)};
  co_return co_await exam::start_session(app, exam::desktop_exam_config(std::move(config)), std::move(owner));
}

awaitable<std::optional<records::SessionView>> exam_open(std::shared_ptr<App> app) {
  co_return co_await exam::current_session(std::move(app), exam::kDesktopSurface, std::nullopt);
}

awaitable<exam::AnswerOutcome> exam_answer(std::shared_ptr<App> app, std::string session_id,
                                           std::string question_id, std::optional<std::int64_t> option,
                                           std::optional<std::string> typed,
                                           std::optional<std::int64_t> current) {
  Door::Pass pass = co_await app->door.enter();
  co_return co_await exam::record_answer(std::move(app), std::move(session_id), std::move(question_id),
                                         option, std::move(typed), current);
}

awaitable<json_form::Value> exam_goto(std::shared_ptr<App> app, std::string session_id, std::int64_t index) {
  Door::Pass pass = co_await app->door.enter();
  co_await exam::go_to_question(std::move(app), std::move(session_id), index);
  // The move itself has no answer, so the window receives JSON null.
  co_return json_form::Value(nullptr);
}

awaitable<records::SessionView> exam_submit(std::shared_ptr<App> app, std::string session_id) {
  Door::Pass pass = co_await app->door.enter();
  // False marks the submission as made by the candidate rather than automatic.
  records::SessionView submitted = co_await exam::submit_session(app, std::move(session_id), false);
  // The result is read again by the submitted session's id; if this read throws, the session stays
  // submitted and the check-in below never starts.
  records::SessionView view = co_await exam::session_result(app, submitted.id);
  // The new result is unsent: a check-in, when one is due, takes it along.
  auto executor = co_await boost::asio::this_coro::executor;
  // The check-in is spawned on this coroutine's executor and not awaited, so the answer does not
  // wait for the network.
  spawn_auto_check_in(app, executor);
  desktop_pictures(view, *app);
  co_return view;
}

awaitable<records::SessionView> exam_result(std::shared_ptr<App> app, std::string session_id) {
  records::SessionView view = co_await exam::session_result(app, std::move(session_id));
  desktop_pictures(view, *app);
  co_return view;
}

awaitable<std::vector<records::PastResult>> past_results(std::shared_ptr<App> app) {
  // No seat filter, and at most 200 results.
  co_return co_await exam::load_past_results(std::move(app), exam::kDesktopSurface, std::nullopt, 200);
}

}  // namespace vellix::commands
