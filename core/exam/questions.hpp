#pragma once
// A stored session back as its questions. A Session row names its questions
// only by id (questionIdsJson); their content lies in the opened packs of the
// session's subjects. Live views, answers, moves, submission, marking and
// the question views all start here, so the result refers into the shared
// packs instead of copying them.

#include <boost/iterator/indirect_iterator.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/schema.hpp"
#include "exam/open_pack.hpp"
#include "records/exam_config.hpp"
#include "records/exam_view.hpp"
#include "runtime/runtime.hpp"

namespace vellix::exam {

// The questions of one session in the order of its question ids, each once.
// Ids whose question is on no opened pack of the session are left out, so
// there may be fewer questions than ids.
//
// Keeps the packs it refers into alive: the records stay valid for the
// object's life even when the cache forgets a pack. Read-only; may be read
// from any thread. Iterating yields `const QuestionRecord&`.
class SessionQuestions {
 public:
  using iterator = boost::indirect_iterator<std::vector<const QuestionRecord*>::const_iterator>;

  SessionQuestions() = default;

  // Looks each id up in `packs` (in subject order; null entries are packs
  // that did not open). When two packs hold an id, the later pack's question
  // is taken; an id repeated in the list gives its question once.
  SessionQuestions(records::ExamConfig config, std::vector<std::string> ids, std::vector<OpenPackPtr> packs);

  // The session's stored configuration and question ids, as read.
  const records::ExamConfig& config() const { return config_; }
  const std::vector<std::string>& ids() const { return ids_; }
  // Whether the session's id list holds `id` (exact text), whether or not
  // its question was found.
  bool has_id(std::string_view id) const;

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  const QuestionRecord& operator[](std::size_t i) const { return *records_[i]; }
  iterator begin() const { return iterator(records_.begin()); }
  iterator end() const { return iterator(records_.end()); }

  // The question with that id, or null.
  const QuestionRecord* find(std::string_view id) const;

  // Copies of the questions, for a caller that must own them.
  std::vector<QuestionRecord> copy() const;

 private:
  records::ExamConfig config_;
  std::vector<std::string> ids_;
  std::vector<OpenPackPtr> packs_;
  std::vector<const QuestionRecord*> records_;
};

// The session's questions. Reads configJson and questionIdsJson (a column
// that does not read fails with the reader's error), then opens the pack of
// each configured subject through the open-pack cache; a pack that does not
// open, for whatever reason, is skipped. Never writes.
awaitable<SessionQuestions> ensure_pack_questions(db::Session session, std::shared_ptr<App> app);

// The same for a configuration and id list already read.
awaitable<SessionQuestions> session_questions(std::shared_ptr<App> app, records::ExamConfig config,
                                              std::vector<std::string> ids);

// Whether `text` holds a formula as the front ends set them: TeX between
// \( and \), \[ and \] or $$ and $$ that is not only white space. An opener
// without its closer, and a single "$", are plain text.
bool holds_formula(std::string_view text);

// Whether the question's text or any of its options holds a formula.
bool holds_formula(const QuestionRecord& question);

// The question as a candidate sees it: id, subject, kind, text, options and
// the picture address as stored (callers rewrite it for their front end).
records::QuestionView question_view(const QuestionRecord& question);

// One question of a stored session as the candidate sees it (question_view),
// for the desktop's question command and the learner question route alike.
// Reads only; the questions of a finished session are shown too. Fails, in
// this order, with the session read's error, "Exam not found.", the id
// list's reading error, "That question is not in this exam.", the
// configuration's reading error, and "Question not on this computer." (its
// pack is gone or no longer holds it).
awaitable<records::QuestionView> session_question(std::shared_ptr<App> app, std::string session_id,
                                                  std::string question_id);

}  // namespace vellix::exam
