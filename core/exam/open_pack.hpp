#pragma once
// Opened question packs and the small pack rules other modules share: the
// pack id of a subject, option labels, answer letters and question pictures.
//
// A pack is stored sealed: its key under the computer's data key, each
// question body under the pack key. open_pack unseals it once and keeps the
// opened list in App's open-pack cache; every later session start, view,
// answer and submission shares that list.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/exam_config.hpp"
#include "runtime/runtime.hpp"

namespace vellix {
class App;
}

namespace vellix::exam {

using records::ExamKind;

// One opened question. It lives in memory only; marking, corrections and the
// question view take their values from it.
struct QuestionRecord {
  std::string id;
  std::string subject;
  std::string kind;  // "obj" or "theory", as stored
  std::string examYear;
  std::string text;
  std::vector<std::string> options;   // cleaned of their labels when stored
  std::optional<std::string> answer;  // the correct option's letter as the cloud gave it
  std::optional<std::string> explanation;
  std::optional<std::string> imageUrl;  // the picture's address as the cloud gave it
  bool isAi = false;

  bool operator==(const QuestionRecord&) const = default;
};

// The questions of one pack in pack order, with an index from question id to
// position built once when the pack is opened.
//
// Thread-safety: read-only after construction; shared by reference count
// (OpenPackPtr) and read from any thread at once. The index refers into the
// list, so the object is neither copied nor moved.
class OpenPack {
 public:
  OpenPack() = default;
  explicit OpenPack(std::vector<QuestionRecord> questions);
  OpenPack(const OpenPack&) = delete;
  OpenPack& operator=(const OpenPack&) = delete;

  const std::vector<QuestionRecord>& questions() const { return questions_; }
  std::size_t size() const { return questions_.size(); }
  bool empty() const { return questions_.empty(); }
  auto begin() const { return questions_.begin(); }
  auto end() const { return questions_.end(); }
  const QuestionRecord& operator[](std::size_t i) const { return questions_[i]; }

  // The question with that id, or null. No copy, no scan.
  const QuestionRecord* find(std::string_view id) const;

 private:
  std::vector<QuestionRecord> questions_;
  std::unordered_map<std::string_view, std::size_t> index_;  // views into questions_[i].id
};

using OpenPackPtr = std::shared_ptr<const OpenPack>;

// "{kind}:{subject}", the subject unchanged ("jamb:English Language"). The id
// of the Pack row and the key of the open-pack cache.
std::string pack_id_for(ExamKind kind, std::string_view subject);

// The pack's questions: from the open-pack cache when it holds the pack,
// otherwise read from the store, unsealed and cached. Fails with, in this
// order of testing:
//   the Pack read's error
//   "{pack id} is not on this computer"                  no Pack row
//   "{pack id} is not downloaded"                        no sealed key
//   "{pack id}: the pack key does not open on this computer"
//   "bad pack key"                                       key not 32 bytes
//   the Question read's error
// Questions whose body does not open or is not a question body are left
// out without a trace. Nothing is cached after a failure.
//
// A pack forgotten (App::forget_open_pack, App::clear_open_packs) while this
// call reads it is not put back into the cache: the call still gives its
// list to its caller, but a download that replaced the pack meanwhile is not
// undone. The pack key is wiped before the call returns and kept nowhere.
awaitable<OpenPackPtr> open_pack(std::shared_ptr<App> app, std::string pack_id);

// An option text without its label: trimmed (Unicode white space), then,
// when it begins with a capital A to Z followed by "." or ")", those two
// characters dropped and the rest trimmed again ("A. Lagos" gives "Lagos",
// "A.B. Smith" gives "B. Smith", "b) Abuja" stays).
std::string strip_option_label(std::string_view option);

// 0 to 4 for an answer whose first character after trimming is A to E; none
// for anything else (small letters, empty text). The rest of the text is not
// looked at.
std::optional<std::int64_t> answer_letter_index(std::string_view answer);

// The pictures-folder name of a picture address: the first 24 hex digits of
// its SHA-256, ".", and its extension: the part after the last "." lower-cased
// when it is at most 4 ASCII letters or digits (possibly none), else "img".
// Safe as a file name for any address.
std::string picture_file_name(std::string_view address);

// The picture address for the front ends: "/assets/{file name}" when the
// picture is in App's pictures folder, else the address unchanged; none
// stays none. One file-status query per address.
std::optional<std::string> question_asset_path(const App& app, const std::optional<std::string>& address);

// An "/assets/..." path as the learner server's loopback address
// ("http://127.0.0.1:{port}/assets/..."), which the desktop window can load.
// Any other address, and none, is given back unchanged.
std::optional<std::string> local_asset_url(const std::optional<std::string>& address, const App& app);

}  // namespace vellix::exam
