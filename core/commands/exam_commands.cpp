#include "commands/exam_commands.hpp"

#include <algorithm>

#include "base/error.hpp"
#include "db/packs.hpp"
#include "db/sessions.hpp"
#include "exam/catalogue.hpp"
#include "exam/questions.hpp"
#include "records/session_view.hpp"
#include "state/app.hpp"

namespace vellix::commands {

awaitable<records::QuestionView> exam_question(std::shared_ptr<App> app, std::string session_id,
                                               std::string question_id) {
  std::optional<db::Session> session = co_await db::get_session(app->db, session_id);
  if (!session) throw Error("Exam not found.");
  std::vector<std::string> ids = records::read_question_ids(session->questionIdsJson);
  if (std::find(ids.begin(), ids.end(), question_id) == ids.end()) {
    throw Error("That question is not in this exam.");
  }
  records::ExamConfig config = records::read_config(session->configJson);
  exam::SessionQuestions questions = co_await exam::session_questions(app, std::move(config), std::move(ids));
  const exam::QuestionRecord* question = questions.find(question_id);
  if (!question) throw Error("Question not on this computer.");
  records::QuestionView view = exam::question_view(*question);
  view.imageUrl = exam::local_asset_url(exam::question_asset_path(*app, view.imageUrl), *app);
  co_return view;
}

awaitable<records::ExamCatalogue> exam_catalogue(std::shared_ptr<App> app) {
  std::vector<db::Pack> packs = co_await db::all_packs(app->db);
  co_return exam::exam_catalogue_of(packs);
}

}  // namespace vellix::commands
