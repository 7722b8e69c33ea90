#pragma once
// Bodies of the desktop exam-screen commands: starting and reopening the
// desktop's session, one question, answers and moves, submission, one result
// and the past results, and the catalogue of what can be sat here. The
// dispatcher waits for the core and reads the arguments, then hands each
// body the App; the body's result is what json_form::to_text writes for the
// window, its error text what the desktop interface shows.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exam/session.hpp"
#include "records/exam_config.hpp"
#include "records/exam_view.hpp"
#include "records/json_form.hpp"
#include "records/remote_exam.hpp"
#include "records/session_view.hpp"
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

// `exam_start` {config}: starts a desktop session (surface "me" whatever
// was sent) for the stored account and gives its live view. Fails with the
// account read's error, "Sign in first." (no account stored, or one that
// does not read), or the start's error (exam/start.hpp).
awaitable<records::SessionView> exam_start(std::shared_ptr<App> app, records::ExamConfig config);

// exam_start, exam_answer, exam_goto and exam_submit each run inside App's
// door: while a reset holds it closed they wait for it to open.

// `exam_open` {}: the desktop's running session (surface "me"), its timer
// started again when needed; none (null) when there is none.
awaitable<std::optional<records::SessionView>> exam_open(std::shared_ptr<App> app);

// `exam_answer` {sessionId, questionId, option?, typed?, current?}:
// record_answer; {remainingSec, timeUp}.
awaitable<exam::AnswerOutcome> exam_answer(std::shared_ptr<App> app, std::string session_id,
                                           std::string question_id, std::optional<std::int64_t> option,
                                           std::optional<std::string> typed,
                                           std::optional<std::int64_t> current);

// `exam_goto` {sessionId, index}: go_to_question; null.
awaitable<json_form::Value> exam_goto(std::shared_ptr<App> app, std::string session_id, std::int64_t index);

// `exam_submit` {sessionId}: submits the session (not automatically), then
// gives its result as exam_result does and starts one automatic check-in
// without waiting for it. An error of the result leaves the session
// submitted and starts no check-in.
awaitable<records::SessionView> exam_submit(std::shared_ptr<App> app, std::string session_id);

// `exam_result` {sessionId}: session_result, each correction's picture as an
// address the desktop window can load.
awaitable<records::SessionView> exam_result(std::shared_ptr<App> app, std::string session_id);

// `past_results` {}: the desktop's past results (surface "me", no seat, at
// most 200), remote exams merged in.
awaitable<std::vector<records::PastResult>> past_results(std::shared_ptr<App> app);

}  // namespace vellix::commands
