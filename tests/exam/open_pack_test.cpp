/*
 * Tests open_pack, which reads a pack's row and questions from the SQLite store through the App,
 * and the App's cache of open packs by pack id, guarded by a per-id generation. The fixture
 * supplies app, run, exec, store_pack and error_of; tests check error order, store errors, skipped
 * unreadable bodies, caching until forget, and a forget or clear arriving in the middle of an
 * open, staged with a SQLite row trace. The rest checks pure rules: pack ids, option labels,
 * answer letters, picture file names and asset addresses.
 */
#include "exam/open_pack.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "support/pack_store.hpp"

namespace vellix::exam {
namespace {

using testing::TestPack;
using testing::TestQuestion;

// Only ids are set; every other field keeps the TestQuestion default.
std::vector<TestQuestion> numbered(int n, const std::string& prefix = "q") {
  std::vector<TestQuestion> out;
  for (int i = 0; i < n; ++i) out.push_back({.id = prefix + std::to_string(i)});
  return out;
}

std::vector<std::string> ids_of(const OpenPack& pack) {
  std::vector<std::string> out;
  for (const auto& q : pack) out.push_back(q.id);
  return out;
}

class OpenPackTest : public testing::PackStoreFixture {
 protected:
  OpenPackPtr open(const std::string& id) { return run(open_pack(app, id)); }
};

// Each stored pack fails at a later stage: no row, a row without a key, a key for another device,
// a key of the wrong length. Only the last message omits the pack id, and no failure leaves a
// cache entry.
TEST_F(OpenPackTest, ErrorsInTheirOrderAndNothingCached) {
  store_pack({.id = "jamb:Catalogue", .key = TestPack::Key::none});
  store_pack({.id = "jamb:Foreign", .questions = numbered(2, "f"), .key = TestPack::Key::foreign});
  store_pack({.id = "jamb:Short", .questions = numbered(2, "s"), .key = TestPack::Key::wrong_length});
  struct Case {
    std::string id;
    std::string error;
  } cases[] = {
      {"jamb:Nowhere", "jamb:Nowhere is not on this computer"},
      {"jamb:Catalogue", "jamb:Catalogue is not downloaded"},
      {"jamb:Foreign", "jamb:Foreign: the pack key does not open on this computer"},
      {"jamb:Short", "bad pack key"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(open_pack(app, c.id)), c.error) << c.id;
    EXPECT_EQ(app->find_open_pack(c.id), nullptr) << c.id;
  }
}

TEST_F(OpenPackTest, StoreReadErrorsArePassedOn) {
  store_pack({.id = "jamb:Physics", .questions = numbered(1)});
  // With Question renamed the SQLite message comes through inside the error; with Pack also gone
  // the error names Pack, so the Pack row is read first.
  exec("ALTER TABLE Question RENAME TO QuestionGone");
  EXPECT_NE(error_of(open_pack(app, "jamb:Physics")).find("no such table: Question"), std::string::npos);
  EXPECT_EQ(app->find_open_pack("jamb:Physics"), nullptr);
  exec("ALTER TABLE Pack RENAME TO PackGone");
  EXPECT_NE(error_of(open_pack(app, "jamb:Physics")).find("no such table: Pack"), std::string::npos);
}

TEST_F(OpenPackTest, OpensEveryReadableQuestionInPackOrder) {
  // Two bodies cannot be opened; they are dropped without failing the open. Within 2021, "obj"
  // sorts before "theory", so a comes before t1.
  std::vector<TestQuestion> qs = {
      {.id = "t1", .year = "2021", .kind = "theory"},
      {.id = "a", .year = "2021", .isAi = true, .imageUrl = "https://cdn.example.org/a.png"},
      {.id = "bad-seal", .year = "2020", .body = TestQuestion::Body::damaged_seal},
      {.id = "b", .year = "2020"},
      {.id = "not-body", .year = "2019", .body = TestQuestion::Body::not_a_body},
      {.id = "c", .year = "2019"},
  };
  store_pack({.subject = "Physics", .questions = qs});
  OpenPackPtr pack = open("jamb:Physics");
  // Pack order: by year text, then kind, then the order stored.
  EXPECT_EQ(ids_of(*pack), (std::vector<std::string>{"c", "b", "a", "t1"}));

  const QuestionRecord* a = pack->find("a");
  ASSERT_NE(a, nullptr);
  // isAi and imageUrl come across from the stored row unchanged.
  EXPECT_EQ(*a, (QuestionRecord{.id = "a",
                                .subject = "Physics",
                                .kind = "obj",
                                .examYear = "2021",
                                .text = "Question a v1",
                                .options = {"one", "two", "three", "four"},
                                .answer = "B",
                                .explanation = "Because a",
                                .imageUrl = "https://cdn.example.org/a.png",
                                .isAi = true}));
  EXPECT_EQ(pack->find("t1")->kind, "theory");
  EXPECT_EQ(pack->find("bad-seal"), nullptr);
  EXPECT_EQ(pack->find("not-body"), nullptr);

  // A pack whose every body fails opens empty, and is cached like any other.
  store_pack({.subject = "Chemistry",
              .questions = {{.id = "x", .body = TestQuestion::Body::damaged_seal},
                            {.id = "y", .body = TestQuestion::Body::not_a_body}}});
  // Both bodies fail, so the pack opens with no questions.
  EXPECT_TRUE(open("jamb:Chemistry")->empty());
  EXPECT_NE(app->find_open_pack("jamb:Chemistry"), nullptr);
}

TEST_F(OpenPackTest, CachedUntilForgotten) {
  store_pack({.subject = "Physics", .questions = numbered(3)});
  OpenPackPtr first = open("jamb:Physics");
  ASSERT_EQ(first->size(), 3u);

  // The store no longer has the pack: a cache hit does not read it.
  exec("DELETE FROM Pack");
  // The same pointer comes back: a cache hit never reads the store.
  EXPECT_EQ(open("jamb:Physics"), first);

  // Forgetting removes the entry, so the next open reads the now empty Pack table and fails.
  app->forget_open_pack("jamb:Physics");
  EXPECT_EQ(error_of(open_pack(app, "jamb:Physics")), "jamb:Physics is not on this computer");
  // The handle taken before stays usable.
  EXPECT_EQ(first->find("q2")->text, "Question q2 v1");
}

// Runs `hook` once, on the reading thread, when a read of the Question table
// gives its first row: after the open has read its Pack row and taken its
// snapshot of the questions, and before it caches.
class RaceTest : public OpenPackTest {
 protected:
  // Each read below blocks until all kReadConnections reads are running, so each holds a different
  // connection and every connection gets the trace. The trace stays installed after the reads end.
  // If not all arrive within ten seconds, wait_for gives false and the assertion fails.
  void on_question_read(std::function<void()> hook) {
    hook_ = std::move(hook);
    fired_ = false;
    // Every read connection at once, so each gets the trace.
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::vector<std::future<bool>> reads;
    for (int i = 0; i < db::kReadConnections; ++i) {
      // mu, cv and arrived are captured by reference; they outlive the reads because every future
      // is waited on below before returning.
      reads.push_back(asio::co_spawn(rt.executor(), app->db.read([&](SQLite::Database& c) {
        sqlite3_trace_v2(c.getHandle(), SQLITE_TRACE_ROW, &RaceTest::trace, this);
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == db::kReadConnections; });
      }),
                                     asio::use_future));
    }
    for (auto& r : reads) ASSERT_TRUE(r.get()) << "the read connections were not all taken at once";
  }

  // For SQLITE_TRACE_ROW the statement comes as the third argument. exchange lets only the first
  // matching row, on any thread, run the hook until on_question_read resets fired_; the callback
  // returns 0.
  static int trace(unsigned, void* self, void* stmt, void*) {
    auto* t = static_cast<RaceTest*>(self);
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql && std::string_view(sql).find("FROM Question") != std::string_view::npos &&
        !t->fired_.exchange(true)) {
      if (t->hook_) t->hook_();
    }
    return 0;
  }

  std::function<void()> hook_;
  std::atomic<bool> fired_{false};
};

// Only a forget of this pack id, or a clear of the whole cache, during the read stops the open
// from caching what it read; forgetting another id does not.
TEST_F(RaceTest, APackForgottenWhileOpeningIsNotCachedInItsOldForm) {
  const TestPack v1{.subject = "Physics", .questions = numbered(3), .version = "1"};
  const TestPack v2{.subject = "Physics", .questions = numbered(2, "n"), .version = "2"};
  struct Case {
    std::string name;
    std::function<void()> during_open;
    bool cached;
  } cases[] = {
      {"downloaded again",
       [&] {
         store_pack(v2);
         app->forget_open_pack("jamb:Physics");
       },
       false},
      {"cache cleared", [&] { app->clear_open_packs(); }, false},
      {"another pack forgotten", [&] { app->forget_open_pack("jamb:Biology"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no cached entry and version 1 in the store, undoing the v2 stored by
    // the first case.
    app->clear_open_packs();
    store_pack(v1);
    on_question_read(c.during_open);
    OpenPackPtr opened = open("jamb:Physics");
    // Unless the hook ran during the open, the case proves nothing.
    ASSERT_TRUE(fired_);
    // The caller gets the list it read, whatever happened meanwhile.
    EXPECT_EQ(ids_of(*opened), (std::vector<std::string>{"q0", "q1", "q2"}));
    EXPECT_EQ(app->find_open_pack("jamb:Physics") == opened, c.cached);
    // The hook refers to this case's lambda; clearing it keeps a later read from calling it.
    hook_ = nullptr;
    if (!c.cached) {
      // The next open reads the store afresh and caches.
      OpenPackPtr next = open("jamb:Physics");
      EXPECT_EQ(app->find_open_pack("jamb:Physics"), next);
    }
  }
  // After the download, the new version is what the next open gets.
  store_pack(v2);
  app->forget_open_pack("jamb:Physics");
  EXPECT_EQ(open("jamb:Physics")->find("n1")->text, "Question n1 v2");
}

// A standalone App, without the fixture, to drive put_open_pack_if and the generations directly.
TEST(OpenPackCacheGeneration, ChangesOnlyWithForgetOrClear) {
  testing::TempDir dir;
  Runtime rt{1, 1};
  App app(App::Parts{.db = db::Db::open(dir.file("vellix.db"), rt.blocking_executor()),
                     .device_key = crypto::SigningKey::from_seed({})});
  auto pack = std::make_shared<const OpenPack>();
  // put_open_pack_if caches only while the given generation is still the current one for that id;
  // forgetting "b" leaves "a"'s generation alone.
  auto g = app.open_pack_generation("a");
  app.put_open_pack("a", pack);
  app.forget_open_pack("b");
  EXPECT_EQ(app.open_pack_generation("a"), g);
  EXPECT_TRUE(app.put_open_pack_if("a", g, pack));

  app.forget_open_pack("a");
  // g is stale after the forget, so the put is refused and nothing is cached.
  EXPECT_FALSE(app.put_open_pack_if("a", g, pack));
  EXPECT_EQ(app.find_open_pack("a"), nullptr);

  auto ga = app.open_pack_generation("a");
  auto gb = app.open_pack_generation("b");
  // A clear moves every id on, even "b", which never held a pack.
  app.clear_open_packs();
  EXPECT_FALSE(app.put_open_pack_if("a", ga, pack));
  EXPECT_FALSE(app.put_open_pack_if("b", gb, pack));
  // A forget after a clear still moves the pack on: no generation comes back.
  auto after_clear = app.open_pack_generation("a");
  app.forget_open_pack("a");
  // The new value differs from both earlier ones, so no stale generation can match again.
  EXPECT_NE(app.open_pack_generation("a"), after_clear);
  EXPECT_NE(app.open_pack_generation("a"), ga);
  EXPECT_TRUE(app.put_open_pack_if("a", app.open_pack_generation("a"), pack));
}

// Pack id is the kind, a colon and the subject exactly as given, even blank or padded.
TEST(PackRules, PackIdKeepsTheSubjectAsItIs) {
  EXPECT_EQ(pack_id_for(ExamKind::jamb, "English Language"), "jamb:English Language");
  EXPECT_EQ(pack_id_for(ExamKind::waec, " physics "), "waec: physics ");
  EXPECT_EQ(pack_id_for(ExamKind::ai, ""), "ai:");
}

// Cases show that one capital letter followed by '.' or ')' is removed with white space around it,
// Unicode spaces included. Small letters and '-' are not labels, a bare letter stays, and only the
// first label goes ("A.B. Smith").
TEST(PackRules, StripOptionLabel) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"A. Lagos", "Lagos"},
      {"C) 12 m", "12 m"},
      {"  B)   Abuja  ", "Abuja"},
      {"B)", ""},
      {"B", "B"},
      {"a. Lagos", "a. Lagos"},
      {"b) Abuja", "b) Abuja"},
      {" A - Lagos ", "A - Lagos"},
      {"A.B. Smith", "B. Smith"},
      {"F. Scott", "Scott"},
      {"\u00a0D.\u3000Kano\u2003", "Kano"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_option_label(c.in), c.out) << c.in;
}

// A to E give 0 to 4 and F nothing. Leading white space, non-breaking space included, is skipped
// and only the first character then counts ("Bravo" gives 1), while a small letter gives nothing.
TEST(PackRules, AnswerLetterIndex) {
  struct Case {
    std::string in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {"A", 0},
      {"B", 1},
      {"C. 12", 2},
      {" D ", 3},
      {"E", 4},
      {"F", std::nullopt},
      {" c", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"\u00a0Bravo", 1},
      {"1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_letter_index(c.in), c.out) << c.in;
}

// Each name is the first 24 hex characters of the address's SHA-256, a dot, then a suffix taken
// from the address, with "img" used in the cases with a query string or no usable ending.
TEST(PackRules, PictureFileName) {
  // Digests computed apart from the program, e.g.:
  //   printf %s 'https://cdn.example.org/q/photo.PNG' | sha256sum | cut -c1-24
  struct Case {
    std::string address, name;
  } cases[] = {
      {"https://cdn.example.org/q/photo.PNG", "00d55a728a100ffa7fc840c7.png"},
      {"https://cdn.example.org/q/a.jpeg", "ceb4d7f1139bbe7207f5f37c.jpeg"},
      {"https://cdn.example.org/q/a.png?v=2", "340fecd9d286a3779bc78226.img"},
      {"https://cdn.example.org/pic", "633abdf1542d590a71d3c13a.img"},
      {"https://cdn.example.org/q/image.", "ce5e1faa3cd58a94fbed72c7."},
      {"abc", "ba7816bf8f01cfea414140de.abc"},
      {"noext", "c847f078e2b250f0794ec0ba.img"},
      {"", "e3b0c44298fc1c149afbf4c8."},
  };
  for (const auto& c : cases) EXPECT_EQ(picture_file_name(c.address), c.name) << c.address;
  // Whatever the address, the name stays inside the pictures folder.
  for (std::string hostile : {"../../etc/passwd", "x/..", "a.b/c", "a.\\..", "a.%2e%2e"}) {
    std::string name = picture_file_name(hostile);
    EXPECT_EQ(name.find('/'), std::string::npos) << hostile;
    EXPECT_EQ(name.find(".."), std::string::npos) << hostile;
  }
}

class AssetPathTest : public testing::PackStoreFixture {};

// With no picture the path is none; the remote address comes back unchanged until the file named
// by picture_file_name exists in pictures_dir, then it becomes "/assets/" plus that name.
TEST_F(AssetPathTest, AssetPathOnlyForFetchedPictures) {
  const std::string url = "https://cdn.example.org/q/photo.PNG";
  EXPECT_EQ(question_asset_path(*app, std::nullopt), std::nullopt);
  EXPECT_EQ(question_asset_path(*app, url), url);
  std::filesystem::create_directories(app->pictures_dir);
  std::ofstream(app->pictures_dir / "00d55a728a100ffa7fc840c7.png") << "png";
  EXPECT_EQ(question_asset_path(*app, url), "/assets/00d55a728a100ffa7fc840c7.png");
}

// Only addresses beginning "/assets/", slash included, are rewritten to the local server;
// everything else passes through.
TEST_F(AssetPathTest, LocalAssetUrl) {
  struct Case {
    std::optional<std::string> in, out;
  } cases[] = {
      {"/assets/x.png", "http://127.0.0.1:8081/assets/x.png"},
      {"/assets/", "http://127.0.0.1:8081/assets/"},
      {"/assets", "/assets"},
      {"/asset/x.png", "/asset/x.png"},
      {"https://cdn.example.org/assets/x.png", "https://cdn.example.org/assets/x.png"},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_asset_url(c.in, *app), c.out) << c.in.value_or("none");
}

}  // namespace
}  // namespace vellix::exam
