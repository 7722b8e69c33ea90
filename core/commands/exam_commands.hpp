#pragma once
// Bodies of the desktop exam-screen commands that read only: one question of
// a session, and the catalogue of what can be sat here. The dispatcher waits
// for the core and hands each body the App; the body's error text is what
// the desktop interface shows.

#include <memory>
#include <string>

#include "records/exam_view.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::commands {

// `exam_question` {sessionId, questionId}: the question as the candidate
// sees it, its picture as an address the desktop window can load. Fails, in
// this order, with the session read's error, "Exam not found.", the id
// list's reader error, "That question is not in this exam.", the
// configuration's reader error, and "Question not on this computer." (its
// pack is gone or no longer holds it). Reads only; a finished session's
// questions are shown too.
awaitable<records::QuestionView> exam_question(std::shared_ptr<App> app, std::string session_id,
                                               std::string question_id);

// `exam_catalogue` {}: the subjects and paper years of the downloaded packs.
// Fails only when the pack read fails.
awaitable<records::ExamCatalogue> exam_catalogue(std::shared_ptr<App> app);

}  // namespace vellix::commands
