/*
 * Turns a session's configuration and question id list into its questions. session_questions opens
 * each subject's pack through open_pack and drops any that fail; the SessionQuestions constructor
 * then resolves each id against the opened packs. It keeps pointers into the packs together with
 * the packs themselves, so the pointers stay valid. session_question adds the membership check and
 * the candidate's view, and holds_formula scans text for TeX delimiters.
 */
#include "exam/questions.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "base/error.hpp"
#include "base/text.hpp"
#include "db/sessions.hpp"
#include "exam/session.hpp"
#include "records/session_view.hpp"
#include "state/app.hpp"

namespace vellix::exam {

SessionQuestions::SessionQuestions(records::ExamConfig config, std::vector<std::string> ids,
                                   std::vector<OpenPackPtr> packs)
    : config_(std::move(config)), ids_(std::move(ids)) {
  // Null entries are dropped; the remaining packs keep their subject order.
  for (auto& pack : packs)
    if (pack) packs_.push_back(std::move(pack));
  records_.reserve(ids_.size());
  // Keyed by record address: ids [q1, q2, q1] give records [q1, q2], while ids_ keeps all three.
  std::unordered_set<const QuestionRecord*> taken;
  taken.reserve(ids_.size());
  for (const auto& id : ids_) {
    // The last pack that holds the id wins, as if the packs were merged in
    // subject order.
    for (auto pack = packs_.rbegin(); pack != packs_.rend(); ++pack) {
      if (const QuestionRecord* q = (*pack)->find(id)) {
        if (taken.insert(q).second) records_.push_back(q);
        break;
      }
    }
  }
}

bool SessionQuestions::has_id(std::string_view id) const {
  // A linear scan of the stored ids, so an id whose question was not found still counts.
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

const QuestionRecord* SessionQuestions::find(std::string_view id) const {
  // A linear scan of the found records, so an id that was left out gives null.
  for (const auto* q : records_)
    if (q->id == id) return q;
  return nullptr;
}

std::vector<QuestionRecord> SessionQuestions::copy() const {
  std::vector<QuestionRecord> out;
  out.reserve(records_.size());
  // The copies no longer depend on the packs staying alive.
  for (const auto* q : records_) out.push_back(*q);
  return out;
}

awaitable<SessionQuestions> ensure_pack_questions(db::Session session, std::shared_ptr<App> app) {
  // Either read may throw, before any pack is opened.
  records::ExamConfig config = records::read_config(session.configJson);
  std::vector<std::string> ids = records::read_question_ids(session.questionIdsJson);
  co_return co_await session_questions(std::move(app), std::move(config), std::move(ids));
}

awaitable<SessionQuestions> session_questions(std::shared_ptr<App> app, records::ExamConfig config,
                                              std::vector<std::string> ids) {
  std::vector<OpenPackPtr> packs;
  packs.reserve(config.subjects.size());
  for (const auto& subject : config.subjects) {
    try {
      // Packs are opened one after another; app is copied, not moved, because every pass uses it.
      packs.push_back(co_await open_pack(app, pack_id_for(config.exam, subject)));
    } catch (const std::exception&) {
      // A removed or unreadable pack leaves its subject's questions out.
    }
  }
  co_return SessionQuestions(std::move(config), std::move(ids), std::move(packs));
}

bool holds_formula(std::string_view text) {
  struct Delimiters {
    std::string_view open;
    std::string_view close;
  };
  static constexpr Delimiters kDelimiters[] = {{"\\(", "\\)"}, {"\\[", "\\]"}, {"$$", "$$"}};
  // The same scan as the pages' own: at each position the first opener
  // that has a closer after it takes the text up to that closer.
  std::size_t i = 0;
  while (i < text.size()) {
    bool taken = false;
    for (const Delimiters& d : kDelimiters) {
      // Near the end of the text substr gives a shorter view, so a partial opener does not match.
      if (text.substr(i, d.open.size()) != d.open) continue;
      std::size_t end = text.find(d.close, i + d.open.size());
      if (end == std::string_view::npos) continue;
      std::string_view tex = text.substr(i + d.open.size(), end - i - d.open.size());
      // "\\( \\) \\(x\\)" skips the blank first pair, jumps past its closer and returns true on
      // "x".
      if (!trim_unicode(tex).empty()) return true;
      i = end + d.close.size();
      taken = true;
      break;
    }
    // An opener with no closer after it is passed over one character at a time, as plain text.
    if (!taken) ++i;
  }
  return false;
}

bool holds_formula(const QuestionRecord& question) {
  if (holds_formula(question.text)) return true;
  return std::any_of(question.options.begin(), question.options.end(),
                     [](const std::string& option) { return holds_formula(option); });
}

records::QuestionView question_view(const QuestionRecord& question) {
  return records::QuestionView{question.id,   question.subject, question.kind,
                               question.text, question.options, question.imageUrl};
}

awaitable<records::QuestionView> session_question(std::shared_ptr<App> app, std::string session_id,
                                                  std::string question_id) {
  db::Session session = co_await load_session(app, std::move(session_id));
  std::vector<std::string> ids = records::read_question_ids(session.questionIdsJson);
  // The id is checked against the list before any pack is opened.
  if (std::find(ids.begin(), ids.end(), question_id) == ids.end()) {
    throw Error("That question is not in this exam.");
  }
  records::ExamConfig config = records::read_config(session.configJson);
  SessionQuestions questions = co_await session_questions(app, std::move(config), std::move(ids));
  const QuestionRecord* question = questions.find(question_id);
  // The id is in the list but no opened pack held it.
  if (!question) throw Error("Question not on this computer.");
  co_return question_view(*question);
}

}  // namespace vellix::exam
