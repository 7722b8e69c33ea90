// The pack commands against the in-process fake cloud over a real store:
// the pack list with and without a catalogue refresh, a download that an
// exam then starts on, its pictures (once each, 404 and unreachable logged,
// a picture cut short fetched again later), replies refused with nothing
// stored, and the removal of a downloaded copy.

#include "commands/pack_commands.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>

#include "base/log.hpp"
#include "commands/exam_commands.hpp"
#include "db/packs.hpp"
#include "db/settings.hpp"
#include "exam/open_pack.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "records/account.hpp"
#include "support/files.hpp"
#include "support/http_environment.hpp"
#include "support/pack_store.hpp"
#include "sync/packs.hpp"

namespace vellix {
namespace {

using testing::closed_port;
using testing::files_in;
using testing::read_file;

namespace fs = std::filesystem;
using fake::Json;

// The pack id used by the catalogue, the requests and the picture names. The fake names its
// generated pictures after it, so picture 1 of this pack is jamb:Physics-1.png.
constexpr char kPackId[] = "jamb:Physics";

// A desktopPack answer written by the test (sent as the reply's data).
Json pack_reply(const std::string& pack_id, Json questions, const std::string& exam = "jamb") {
  // Builds a desktopPack answer by hand. Tests hand it to the fake as a Fault's data, so the fake
  // sends exactly these questions instead of ones generated from the catalogue.
  return Json{{"desktopPack",
               {{"packId", pack_id},
                {"exam", exam},
                {"subject", "Physics"},
                {"version", "v1"},
                {"years", "2020"},
                {"questions", std::move(questions)}}}};
}

// Every question's answer is A, and its two options are "A. Yes" and "b) no". The stored options
// come back as "Yes" and "b) no" (see the check near the end of the picture-failure test), so the
// "A. " prefix is taken off and "b) " is kept as it is.
Json question(const std::string& id, Json image_url = nullptr) {
  return Json{{"id", id},           {"question", "What is " + id + "?"},
              {"options", {"A. Yes", "b) no"}},
              {"answer", "A"},      {"explanation", nullptr},
              {"examType", "jamb"}, {"examSubject", "Physics"},
              {"examYear", "2020"}, {"questionType", "obj"},
              {"imageUrl", std::move(image_url)},
              {"isAI", false}};
}

// Each test starts signed in as ada against the fake. The fake gets the account, the store gets
// the endpoint and the Me setting, and the app gets a token issued by the fake. The catalogue
// holds the one Physics spec.
class PacksTest : public testing::PackStoreFixture {
 protected:
  void SetUp() override {
    cloud.add_account({.id = "stu-ada", .userName = "ada", .password = "pw", .firstName = "Ada", .lastName = "Obi"});
    run(db::set_setting(app->db, db::setting::kApiEndpoint, cloud.endpoint()));
    run(db::set_json_setting(app->db, db::setting::kMe,
                             records::Me{.id = "stu-ada", .username = "ada", .firstName = "Ada", .lastName = "Obi"}));
    app->set_cloud_token(cloud.issue_token("ada"));
    cloud.set_catalogue({physics()});
  }

  // Four questions, the first two with a picture, the last a theory one.
  static fake::PackSpec physics(std::string version = "v1") {
    // sizeBytes 1572864 is 1.5 × 1048576, which is why the list shows "sizeMb":1.5. Of the four
    // questions, two carry a picture and one is theory.
    return {.packId = kPackId,
            .exam = "jamb",
            .subject = "Physics",
            .version = std::move(version),
            .years = "2019 to 2021",
            .questions = 4,
            .pictures = 2,
            .theory = 1,
            .sizeBytes = 1572864};
  }

  // Rebuilds the address the fake gives generated picture i, for example
  // <base>/pics/jamb:Physics-1.png.
  std::string picture_url(int i) const { return fmt::format("{}/pics/{}-{}.png", cloud.base_url(), kPackId, i); }
  // The file a download writes for a picture: the pictures folder joined with picture_file_name of
  // the address. Tests use it to read back what was stored.
  fs::path picture_path(const std::string& url) const { return app->pictures_dir / exam::picture_file_name(url); }

  // Serialised to text, so list checks compare exact JSON, including key order and number
  // formatting.
  std::string list_text(bool refresh) { return json_form::to_text(run(commands::list_packs(app, refresh))); }
  records::PackRow download(const std::string& id = kPackId) { return run(commands::download_pack(app, id)); }

  std::optional<db::Pack> stored(const std::string& id = kPackId) { return run(db::get_pack(app->db, id)); }
  std::vector<db::Question> stored_questions(const std::string& id = kPackId) {
    return run(db::pack_questions(app->db, id));
  }

  // A personal ("me") JAMB exam on Physics alone, so only the Physics pack is read.
  records::SessionView start_exam() {
    records::ExamConfig config{.surface = "me", .exam = records::ExamKind::jamb, .subjects = {"Physics"}};
    return run(commands::exam_start(app, config));
  }

  fake::FakeCloud cloud;
};

// With refresh false nothing is asked and the empty store lists "[]". A refresh stores the
// catalogue, so a later list without refresh shows the same line.
TEST_F(PacksTest, ListRefreshesTheCatalogueOnlyWhenAskedAndSignedIn) {
  EXPECT_EQ(list_text(false), "[]");
  EXPECT_TRUE(cloud.requests("desktopCatalogue").empty());

  const std::string listed =
      R"([{"id":"jamb:Physics","exam":"jamb","subject":"Physics","years":"2019 to 2021","questions":4,)"
      R"("sizeMb":1.5,"status":"download"}])";
  EXPECT_EQ(list_text(true), listed);
  auto asked = cloud.requests("desktopCatalogue");
  ASSERT_EQ(asked.size(), 1u);
  // The catalogue request carries only the device id, under the variable d.
  EXPECT_EQ(asked[0].variables, Json({{"d", app->device_id}}));
  EXPECT_EQ(list_text(false), listed);

  // Signed out: no request, the store's list.
  app->set_cloud_token(std::nullopt);
  // Biology is added to the catalogue while signed out. It must not appear, and the request count
  // stays at 1, which proves the refresh was skipped rather than failed.
  cloud.set_catalogue({physics(), {.packId = "waec:Biology", .exam = "waec", .subject = "Biology"}});
  EXPECT_EQ(list_text(true), listed);
  EXPECT_EQ(cloud.requests("desktopCatalogue").size(), 1u);
}

// A negative count or size from the catalogue is unknown: 0 in the list,
// with one warning for the catalogue.
TEST_F(PacksTest, NegativeCountsFromTheCatalogueListAsUnknown) {
  // Raw catalogue entries, built without a PackSpec, so negative counts and sizes can be sent.
  auto entry = [](std::string id, std::int64_t questions, std::int64_t size) {
    return Json{{"packId", id}, {"exam", "jamb"},       {"subject", id},       {"version", "v1"},
                {"questions", questions}, {"years", "2020"}, {"sizeBytes", size}};
  };
  fake::Fault reply;
  // Traced: a has -5 questions and listed 0, with 1048576 bytes shown as 1.0; b has a size of -1
  // and shows 0.0; c has the int64 minimum and -7, and both fields show 0. Three packs are touched
  // but only one warning is logged, and it names the first pack.
  reply.data = Json{{"desktopCatalogue", Json::array({entry("a", -5, 1048576), entry("b", 10, -1),
                                                      entry("c", std::numeric_limits<std::int64_t>::min(), -7)})}};
  cloud.set_fault("desktopCatalogue", reply);
  log::Capture logged;
  EXPECT_EQ(list_text(true),
            R"([{"id":"a","exam":"jamb","subject":"a","years":"2020","questions":0,"sizeMb":1.0,"status":"download"},)"
            R"({"id":"b","exam":"jamb","subject":"b","years":"2020","questions":10,"sizeMb":0.0,"status":"download"},)"
            R"({"id":"c","exam":"jamb","subject":"c","years":"2020","questions":0,"sizeMb":0.0,"status":"download"}])");
  std::vector<std::string> warnings;
  for (const std::string& line : logged.lines()) {
    if (line.starts_with("WARN ")) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(logged.lines());
  EXPECT_TRUE(warnings[0].ends_with("for 3 pack(s) (first a) taken as unknown (0)")) << warnings[0];
}

// Three refusals in turn: a GraphQL error, an entry whose packId is a number, and an endpoint
// nobody listens on. The catalogue now holds only Biology, so any refresh that got through would
// change the list.
TEST_F(PacksTest, ListWithTheCloudRefusingOrDownAnswersTheStoresList) {
  list_text(true);
  const std::string before = list_text(false);
  cloud.set_catalogue({{.packId = "waec:Biology", .exam = "waec", .subject = "Biology"}});

  cloud.set_fault("desktopCatalogue", fake::Fault::error("INTERNAL", "try later"));
  EXPECT_EQ(list_text(true), before);
  cloud.set_fault("desktopCatalogue", fake::Fault{.data = Json{{"desktopCatalogue", {{{"packId", 1}}}}}});
  EXPECT_EQ(list_text(true), before);
  cloud.clear_fault("desktopCatalogue");
  // Points the stored endpoint at a loopback port from closed_port, so the request cannot reach
  // the fake.
  run(db::set_setting(app->db, db::setting::kApiEndpoint, fmt::format("http://127.0.0.1:{}/graphql", closed_port())));
  EXPECT_EQ(list_text(true), before);
}

TEST_F(PacksTest, DownloadStoresThePackAndAnExamStartsOnIt) {
  log::Capture logs;
  // The row returned by the download shows status ready and sizeMb 0.0, even though the stored
  // sizeBytes is above zero.
  EXPECT_EQ(json_form::to_text(download()),
            R"({"id":"jamb:Physics","exam":"jamb","subject":"Physics","years":"2019 to 2021","questions":4,)"
            R"("sizeMb":0.0,"status":"ready"})");
  auto asked = cloud.requests("desktopPack");
  ASSERT_EQ(asked.size(), 1u);
  // The pack request sends the device id as d and the pack id as p.
  EXPECT_EQ(asked[0].variables, Json({{"d", app->device_id}, {"p", kPackId}}));

  auto pack = stored();
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->version, "v1");
  EXPECT_EQ(pack->questionCount, 4);
  EXPECT_TRUE(pack->downloadedAt && pack->keySealed);
  // After a fresh download the latest* fields equal the downloaded ones, so the list shows no
  // update.
  EXPECT_EQ(pack->latestVersion, "v1");
  EXPECT_EQ(pack->latestCount, 4);
  EXPECT_EQ(pack->latestSize, pack->sizeBytes);
  EXPECT_GT(pack->sizeBytes, 0);
  std::vector<std::string> kinds;
  for (const auto& q : stored_questions()) kinds.push_back(q.id + " " + q.kind);
  // Question ids come from the fake as <packId>-q<n>. The fourth question is the theory one.
  EXPECT_EQ(kinds, (std::vector<std::string>{"jamb:Physics-q1 obj", "jamb:Physics-q2 obj", "jamb:Physics-q3 obj",
                                             "jamb:Physics-q4 theory"}));

  // Both pictures fetched once into the pictures folder.
  for (int i : {1, 2}) {
    // Each of the two picture addresses is fetched exactly once and lands at its picture_path.
    EXPECT_EQ(cloud.picture_hits(fmt::format("{}-{}.png", kPackId, i)), 1);
    EXPECT_TRUE(fs::is_regular_file(picture_path(picture_url(i))));
  }
  EXPECT_EQ(files_in(app->pictures_dir).size(), 2u);
  EXPECT_TRUE(logs.contains("INFO vellix_core::packs: jamb:Physics: cached 2 picture(s)"));
  auto activity = run(db::recent_activity(app->db, 5));
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity[0].text, "Downloaded 4 questions for Physics.");

  // The exam opens the stored questions, pictures from the folder.
  records::SessionView view = start_exam();
  // Four questions are stored but the exam holds three: the theory question is left out of this
  // exam.
  EXPECT_EQ(view.questions.size(), 3u);  // objective questions only
  auto first = run(commands::exam_question(app, view.id, "jamb:Physics-q1"));
  EXPECT_EQ(first.text, "Question 1 of Physics");
  EXPECT_EQ(first.options, (std::vector<std::string>{"One", "Two", "Three", "Four"}));
  // The exam serves the picture from the local assets address on kPort, named by
  // picture_file_name, not from the cloud address.
  EXPECT_EQ(first.imageUrl, fmt::format("http://127.0.0.1:{}/assets/{}", kPort,
                                        exam::picture_file_name(picture_url(1))));
}

// The second download must replace the stored copy and the open-pack cache while keeping the first
// subject name. It must not fetch the two pictures again.
TEST_F(PacksTest, ADownloadAgainReplacesTheCopyKeepsItsNamesAndFetchesNoPictureAgain) {
  download();
  auto first = stored();
  exam::OpenPackPtr opened = run(exam::open_pack(app, kPackId));

  // The catalogue announces another version under another subject name.
  fake::PackSpec next = physics("v2");
  next.subject = "Physics II";
  next.questions = 3;
  cloud.set_catalogue({next});
  auto listed = run(commands::list_packs(app, true));
  ASSERT_EQ(listed.size(), 1u);
  // The list marks the pack "update" while still showing the downloaded count, 4, not the
  // announced 3.
  EXPECT_EQ(listed[0].status, "update");
  EXPECT_EQ(listed[0].questions, 4);  // the downloaded count

  records::PackRow row = download();
  EXPECT_EQ(row.status, "ready");
  EXPECT_EQ(row.questions, 3);
  auto second = stored();
  EXPECT_EQ(second->subject, "Physics");  // kept from the first download
  EXPECT_EQ(second->version, "v2");
  // A new download seals a new key, so the sealed value differs from the first copy's.
  EXPECT_NE(second->keySealed, first->keySealed);
  EXPECT_EQ(stored_questions().size(), 3u);
  // The cache holds the new copy, not the one opened before.
  auto cached = app->find_open_pack(kPackId);
  ASSERT_TRUE(cached);
  // The cache holds a fresh copy of 3 questions, not the pack opened before the update.
  EXPECT_NE(cached, opened);
  EXPECT_EQ(cached->size(), 3u);
  for (int i : {1, 2}) EXPECT_EQ(cloud.picture_hits(fmt::format("{}-{}.png", kPackId, i)), 1);
}

// Six questions: q1 and q2 share one address, q3 gets a 404, q4 is ftp, q5 is blank and q6 points
// at a closed port. Only ok.png is fetched, once. The 404 and the unreachable address are logged
// as warnings, while the ftp address is skipped without any log line.
TEST_F(PacksTest, PicturesFetchedOnceEachFailuresLoggedAndSkipped) {
  cloud.add_picture("ok.png", "the picture");
  const std::string ok = cloud.base_url() + "/pics/ok.png";
  const std::string missing = cloud.base_url() + "/pics/missing.png";
  const std::string unreachable = fmt::format("http://127.0.0.1:{}/pic.png", closed_port());
  cloud.set_fault("desktopPack", fake::Fault{.data = pack_reply(kPackId, Json::array({
                                                                             question("q1", ok),
                                                                             question("q2", ok),
                                                                             question("q3", missing),
                                                                             question("q4", "ftp://127.0.0.1/x.png"),
                                                                             question("q5", "  "),
                                                                             question("q6", unreachable),
                                                                         }))});
  log::Capture logs;
  download();
  EXPECT_EQ(cloud.picture_hits("ok.png"), 1);
  EXPECT_EQ(read_file(picture_path(ok)), "the picture");
  EXPECT_EQ(files_in(app->pictures_dir), std::set<std::string>{exam::picture_file_name(ok)});
  EXPECT_TRUE(logs.contains(fmt::format("WARN vellix_core::packs: picture {}: HTTP 404 Not Found", missing)));
  EXPECT_TRUE(logs.contains(fmt::format("WARN vellix_core::packs: picture {}: ", unreachable)));
  EXPECT_FALSE(logs.contains("ftp://"));
  EXPECT_TRUE(logs.contains("jamb:Physics: cached 1 picture(s)"));

  // What the questions keep: the address as given, a blank one as none.
  auto pack = run(exam::open_pack(app, kPackId));
  // The question keeps its ftp address unchanged; only a blank address becomes none.
  EXPECT_EQ(pack->find("q4")->imageUrl, "ftp://127.0.0.1/x.png");
  EXPECT_EQ(pack->find("q5")->imageUrl, std::nullopt);
  EXPECT_EQ(pack->find("q1")->options, (std::vector<std::string>{"Yes", "b) no"}));
}

// Addresses longer than 8 KiB are logged without being fetched. Each is shown as its first 120
// bytes, then "..." and its byte count.
TEST_F(PacksTest, PictureAddressesPast8KiBAreNotFetchedAndLoggedShortened) {
  cloud.add_picture("ok.png", "the picture");
  const std::string ok = cloud.base_url() + "/pics/ok.png";
  const std::string pics = cloud.base_url() + "/pics/";
  struct Row {
    std::string url;
    std::string shown;  // as the log line gives it
  };
  std::vector<Row> rows;
  // Just past 8 KiB, and past libcurl's own limit for a string.
  for (std::size_t size : {std::size_t{8193}, std::size_t{8'000'001}}) {
    // Padding with 'z' makes the whole address exactly `size` bytes long: 8193 is one past 8192.
    std::string url = pics + std::string(size - pics.size(), 'z');
    rows.push_back({url, fmt::format("{}... ({} bytes)", url.substr(0, 120), size)});
  }
  // Cut before a character that takes two bytes, not inside it.
  std::string accented = pics + std::string(119 - pics.size(), 'z') + "\u00e9" + std::string(9000, 'z');
  rows.push_back({accented, fmt::format("{}... ({} bytes)", accented.substr(0, 119), accented.size())});
  Json questions = Json::array({question("q1", ok)});
  for (std::size_t i = 0; i < rows.size(); ++i) questions.push_back(question(fmt::format("q{}", i + 2), rows[i].url));
  cloud.set_fault("desktopPack", fake::Fault{.data = pack_reply(kPackId, questions)});
  log::Capture logs;
  EXPECT_EQ(download().status, "ready");
  EXPECT_EQ(files_in(app->pictures_dir), std::set<std::string>{exam::picture_file_name(ok)});
  for (const Row& r : rows) {
    EXPECT_TRUE(logs.contains(fmt::format("WARN vellix_core::packs: picture {}: the address is longer than 8 KiB",
                                          r.shown)))
        << r.shown;
  }
  // This bounds every log line: even the 8 MB address is logged under 1000 bytes.
  for (const std::string& line : logs.lines()) EXPECT_LT(line.size(), 1000u);
  // All requests count here, not just one kind: the pack and ok.png are the only two, so no long
  // address reached the network.
  EXPECT_EQ(cloud.requests().size(), 2u) << "the pack and one picture";

  // The pack stays usable, and a later download does not fail on it.
  EXPECT_EQ(download().status, "ready");
  // All questions are objective, so the exam holds the three long-address questions plus q1, four
  // in all.
  EXPECT_EQ(start_exam().questions.size(), rows.size() + 1);
}

TEST_F(PacksTest, APictureBehindARedirectIsFetchedOneToAFileIsRefused) {
  cloud.add_picture("ok.png", "the picture");
  std::ofstream(dir.file("secret.txt")) << "not a picture";
  cloud.redirect_picture("moved.png", "/pics/ok.png", 301);
  cloud.redirect_picture("local.png", "file://" + dir.file("secret.txt"));
  const std::string moved = cloud.base_url() + "/pics/moved.png";
  const std::string local = cloud.base_url() + "/pics/local.png";
  cloud.set_fault("desktopPack",
                  fake::Fault{.data = pack_reply(kPackId, Json::array({question("q1", moved), question("q2", local)}))});
  log::Capture logs;
  download();
  EXPECT_EQ(read_file(picture_path(moved)), "the picture");
  EXPECT_EQ(files_in(app->pictures_dir), std::set<std::string>{exam::picture_file_name(moved)});
  EXPECT_TRUE(logs.contains(fmt::format("WARN vellix_core::packs: picture {}: ", local)));
  EXPECT_TRUE(logs.contains("jamb:Physics: cached 1 picture(s)"));
}

// A truncated body leaves no file behind, not even a temporary one. Because nothing was kept, the
// next download fetches picture 1 again (2 hits) and stores the fake's full generated bytes.
TEST_F(PacksTest, APictureCutShortIsNotKeptAndIsFetchedOnTheNextDownload) {
  cloud.cut_pictures(true);
  download();
  EXPECT_EQ(cloud.picture_hits("jamb:Physics-1.png"), 1);
  // Neither the picture's name nor a temporary file is left behind.
  EXPECT_EQ(files_in(app->pictures_dir), std::set<std::string>{});

  cloud.cut_pictures(false);
  download();
  EXPECT_EQ(cloud.picture_hits("jamb:Physics-1.png"), 2);
  EXPECT_EQ(read_file(picture_path(picture_url(1))), fake::generated_picture("jamb:Physics-1.png"));
  EXPECT_EQ(files_in(app->pictures_dir).size(), 2u);
}

// Every refused download must leave the earlier copy exactly as it was: the pack row, its
// questions and the number of packs.
TEST_F(PacksTest, RefusedDownloadsStoreNothingAndKeepTheEarlierCopy) {
  download();
  const auto pack_before = stored();
  const auto questions_before = stored_questions();
  const std::size_t packs_before = run(db::all_packs(app->db)).size();

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exam in capitals",
       [&] {
         fake::PackSpec upper = physics("v2");
         upper.exam = "JAMB";
         cloud.set_catalogue({upper});
       },
       "unknown exam kind JAMB"},
      {"another pack", [&] { cloud.set_pack_id_override("jamb:Chemistry"); },
       "Vellix sent an unexpected answer: pack jamb:Chemistry instead of jamb:Physics"},
      {"a question id twice",
       [&] {
         // Two questions share the id x. The store's UNIQUE constraint rejects the second one, and
         // nothing from the download may stay.
         cloud.set_fault("desktopPack",
                         fake::Fault{.data = pack_reply(kPackId, Json::array({question("x"), question("x")}))});
       },
       "UNIQUE constraint failed: Question.id"},
      {"a cloud error", [&] { cloud.set_fault("desktopPack", fake::Fault::error("NO_PACK", "No pack.")); },
       "No pack."},
      {"signed out", [&] { app->set_cloud_token(std::nullopt); }, "NEEDS_PASSWORD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a reset fake, restored to the signed-in state with a v2 catalogue, so
    // only that case's arrange step differs.
    cloud.reset();
    cloud.add_account({.id = "stu-ada", .userName = "ada", .password = "pw"});
    cloud.set_catalogue({physics("v2")});
    app->set_cloud_token(cloud.issue_token("ada"));
    c.arrange();
    std::string error = error_of(commands::download_pack(app, kPackId));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(stored(), pack_before);
    EXPECT_EQ(stored_questions(), questions_before);
    EXPECT_EQ(run(db::all_packs(app->db)).size(), packs_before);
  }
  // The reset at the start of each case clears the request log, so this checks only the last case:
  // signed out, no pack request was sent.
  EXPECT_TRUE(cloud.requests("desktopPack").empty());  // signed out: nothing sent
}

// Removal clears the downloaded copy but keeps the catalogue entry, whose status returns to
// "download", and keeps the pictures folder untouched.
TEST_F(PacksTest, RemoveKeepsTheCatalogueEntryAndThePictures) {
  list_text(true);
  download();
  start_exam();  // the pack is open and cached
  ASSERT_TRUE(app->find_open_pack(kPackId));
  const auto pictures = files_in(app->pictures_dir);

  EXPECT_EQ(json_form::to_text(run(commands::remove_pack(app, kPackId))), "null");
  EXPECT_EQ(list_text(false),
            R"([{"id":"jamb:Physics","exam":"jamb","subject":"Physics","years":"2019 to 2021","questions":4,)"
            R"("sizeMb":0.0,"status":"download"}])");
  auto pack = stored();
  // The pack row stays, but its key, download time and version are cleared. latestVersion is kept
  // from the catalogue.
  EXPECT_FALSE(pack->keySealed || pack->downloadedAt);
  EXPECT_EQ(pack->version, "");
  EXPECT_EQ(pack->latestVersion, "v1");
  EXPECT_TRUE(stored_questions().empty());
  // Removal also drops the cached open pack, which the exam start above had put there.
  EXPECT_FALSE(app->find_open_pack(kPackId));
  EXPECT_EQ(files_in(app->pictures_dir), pictures);

  // No exam starts on it any more; removing again, or an unknown id, is no error.
  EXPECT_EQ(error_of(commands::exam_start(app, {.surface = "me", .subjects = {"Physics"}})),
            "Physics is not downloaded on this computer yet.");
  // Removing an already removed pack, or an id never listed, returns null like a normal removal.
  EXPECT_EQ(json_form::to_text(run(commands::remove_pack(app, kPackId))), "null");
  EXPECT_EQ(json_form::to_text(run(commands::remove_pack(app, "jamb:Nothing"))), "null");
}

TEST_F(PacksTest, ARemovalThatFailsChangesNothing) {
  download();
  run(exam::open_pack(app, kPackId));
  const auto before = stored();
  // Makes every delete from Question abort with 'kept', so the removal fails partway through.
  exec("CREATE TRIGGER keep_questions BEFORE DELETE ON Question BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_NE(error_of(commands::remove_pack(app, kPackId)).find("kept"), std::string::npos);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(stored_questions().size(), 4u);
  // After the failure the row, all four questions and the cache entry are still there, so the
  // cache entry must not be dropped when the store change fails.
  EXPECT_TRUE(app->find_open_pack(kPackId));
}

TEST(CollectImageUrlsTest, KeepsNewHttpAddressesInOrderOnce) {
  auto q = [](std::string id, std::optional<std::string> url) {
    return exam::QuestionRecord{.id = std::move(id), .imageUrl = std::move(url)};
  };
  exam::OpenPack pack({q("1", "https://a/1.png"), q("2", std::nullopt), q("3", "http://a/2.png"),
                       q("4", "https://a/1.png"), q("5", "HTTP://a/3.png"), q("6", "ftp://a/4.png"),
                       q("7", "/assets/x.png"), q("8", "https://a/seen.png")});
  std::unordered_set<std::string> seen{"https://a/seen.png"};
  EXPECT_EQ(sync::collect_new_image_urls(seen, pack), (std::vector<std::string>{"https://a/1.png", "http://a/2.png"}));
  // The two new addresses are added to seen, growing it from 1 to 3, so a second call on the same
  // pack finds nothing new.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(sync::collect_new_image_urls(seen, pack).empty());
}

}  // namespace
}  // namespace vellix
