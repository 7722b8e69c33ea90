// The pack commands through the headless driver, against the in-process fake
// cloud, on a data directory seeded as a signed-in personal computer: the
// list with and without a refresh, a download (pictures once, a 404 logged,
// a picture cut short fetched again), an exam on it, refused downloads that
// store nothing, and the removal. Every wait is bounded.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "exam/open_pack.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "support/ctl_process.hpp"
#include "support/files.hpp"
#include "support/runtime_fixture.hpp"
#include "support/signed_in_data_dir.hpp"

namespace vellix {
namespace {

using testing::closed_port;
using testing::files_in;

namespace fs = std::filesystem;
using fake::Json;
using testing::CtlProcess;
using testing::ok_of;

constexpr char kPhysics[] = R"({"packId":"jamb:Physics"})";
constexpr char kStart[] =
    R"({"config":{"surface":"me","exam":"jamb","subjects":["Physics"],"year":null,"withTheory":false}})";

// The pack the fake answers for jamb:Physics: two questions with a picture
// (one the fake has, one it has not) and one without.
Json physics_reply(const std::string& pics) {
  Json questions = Json::array();
  const std::vector<Json> urls = {pics + "ok.png", pics + "missing.png", nullptr};
  for (std::size_t i = 0; i < urls.size(); ++i) {
    questions.push_back(Json{{"id", "phy-" + std::to_string(i + 1)},
                             {"question", "Question " + std::to_string(i + 1)},
                             {"options", {"A. One", "B. Two"}},
                             {"answer", "A"},
                             {"explanation", nullptr},
                             {"examType", "jamb"},
                             {"examSubject", "Physics"},
                             {"examYear", "2020"},
                             {"questionType", "obj"},
                             {"imageUrl", urls[i]},
                             {"isAI", false}});
  }
  return Json{{"desktopPack",
               {{"packId", "jamb:Physics"},
                {"exam", "jamb"},
                {"subject", "Physics"},
                {"version", "v1"},
                {"years", "2019 to 2021"},
                {"questions", questions}}}};
}

TEST(CtlPacksTest, APackIsListedDownloadedSatAndRemovedThroughTheDriver) {
  fake::FakeCloud cloud;
  const fake::PackSpec physics{.packId = "jamb:Physics",
                               .subject = "Physics",
                               .years = "2019 to 2021",
                               .questions = 3,
                               .sizeBytes = 1572864};
  cloud.set_catalogue({physics});
  const std::string pics = cloud.base_url() + "/pics/";
  cloud.add_picture("ok.png", "the picture");
  testing::SignedInDataDir data(cloud);
  const fs::path pictures = data.path() / "pictures";

  CtlProcess p({.program = VELLIX_CTL_PROGRAM, .data_dir = data.path()});
  ASSERT_TRUE(p.wait_ready()) << p.stderr_text();
  // The start-up check-in brings the catalogue along (its reply is built
  // when the request arrives, so later catalogue changes are not in it).
  ASSERT_TRUE(testing::eventually([&] { return cloud.requests("desktopCheckIn").size() == 1; }))
      << p.stderr_text();
  ASSERT_TRUE(testing::eventually(
      [&] { return ok_of(p.command("list_packs", R"({"refresh":false})")).size() == 1; }, std::chrono::seconds(10)))
      << p.stderr_text();

  // The list: from the store, and refreshed from the cloud when asked.
  const Json physics_line = Json::parse(
      R"({"id":"jamb:Physics","exam":"jamb","subject":"Physics","years":"2019 to 2021","questions":3,)"
      R"("sizeMb":1.5,"status":"download"})");
  cloud.set_catalogue({physics, {.packId = "waec:Biology", .exam = "waec", .subject = "Biology"}});
  EXPECT_EQ(ok_of(p.command("list_packs", R"({"refresh":false})")), Json::array({physics_line}));
  EXPECT_TRUE(cloud.requests("desktopCatalogue").empty());
  Json both = ok_of(p.command("list_packs", R"({"refresh":true})"));
  ASSERT_EQ(both.size(), 2u) << both.dump();
  EXPECT_EQ(both[0], physics_line);
  EXPECT_EQ(both[1]["id"], "waec:Biology");
  EXPECT_EQ(cloud.requests("desktopCatalogue").size(), 1u);
  // The cloud failing: the store's list all the same.
  cloud.set_fault("desktopCatalogue", fake::Fault{.status = 502, .raw_body = "<html>bad gateway</html>"});
  EXPECT_EQ(ok_of(p.command("list_packs", R"({"refresh":true})")), both);
  cloud.clear_fault("desktopCatalogue");

  // A download whose picture is cut short: stored, the picture not kept, the
  // 404 logged.
  cloud.set_fault("desktopPack", fake::Fault{.data = physics_reply(pics)});
  cloud.cut_pictures(true);
  Json row = ok_of(p.command("download_pack", kPhysics));
  EXPECT_EQ(row["status"], "ready");
  EXPECT_EQ(row["questions"], 3);
  EXPECT_EQ(cloud.picture_hits("ok.png"), 1);
  EXPECT_TRUE(files_in(pictures).empty());
  ASSERT_TRUE(testing::eventually(
      [&] { return p.stderr_text().find("picture " + pics + "missing.png: HTTP 404 Not Found") != std::string::npos; },
      std::chrono::seconds(5)))
      << p.stderr_text();

  // The next download fetches it; the one after that does not again.
  cloud.cut_pictures(false);
  ok_of(p.command("download_pack", kPhysics));
  EXPECT_EQ(cloud.picture_hits("ok.png"), 2);
  const std::string ok_name = exam::picture_file_name(pics + "ok.png");
  EXPECT_EQ(files_in(pictures), std::set<std::string>{ok_name});
  ok_of(p.command("download_pack", kPhysics));
  EXPECT_EQ(cloud.picture_hits("ok.png"), 2);

  // An exam starts on it, its picture from the folder.
  Json session = ok_of(p.command("exam_start", kStart));
  ASSERT_EQ(session["questions"].size(), 3u) << session.dump();
  Json first = ok_of(p.command(
      "exam_question", Json{{"sessionId", session["id"]}, {"questionId", "phy-1"}}.dump()));
  EXPECT_TRUE(first["imageUrl"].get<std::string>().ends_with("/assets/" + ok_name)) << first.dump();
  // While it runs its pack is neither removed nor replaced; once submitted
  // it may be.
  EXPECT_EQ(p.command("remove_pack", kPhysics),
            R"({"error": "Physics is in use by your running exam. Remove it once that exam has ended."})");
  EXPECT_EQ(p.command("download_pack", kPhysics),
            R"({"error": "Physics is in use by your running exam. Update it once that exam has ended."})");
  ok_of(p.command("exam_submit", Json{{"sessionId", session["id"]}}.dump()));

  // Refused downloads store nothing: the list is as it was.
  const Json before = ok_of(p.command("list_packs", R"({"refresh":false})"));
  cloud.clear_fault("desktopPack");
  fake::PackSpec upper = physics;
  upper.exam = "JAMB";
  cloud.set_catalogue({upper});
  EXPECT_EQ(p.command("download_pack", kPhysics), R"({"error": "unknown exam kind JAMB"})");
  cloud.set_catalogue({physics});
  cloud.set_pack_id_override("jamb:Chemistry");
  EXPECT_EQ(p.command("download_pack", kPhysics),
            R"({"error": "Vellix sent an unexpected answer: pack jamb:Chemistry instead of jamb:Physics"})");
  EXPECT_EQ(ok_of(p.command("list_packs", R"({"refresh":false})")), before);
  cloud.set_pack_id_override(std::nullopt);

  // Removal: back to "download", the pictures stay, no exam starts on it.
  EXPECT_EQ(ok_of(p.command("remove_pack", kPhysics)), nullptr);
  Json after = ok_of(p.command("list_packs", R"({"refresh":false})"));
  EXPECT_EQ(after[0]["status"], "download") << after.dump();
  EXPECT_EQ(files_in(pictures), std::set<std::string>{ok_name});
  EXPECT_EQ(p.command("exam_start", kStart), R"({"error": "Physics is not downloaded on this computer yet."})");

  // The cloud unreachable: a refresh answers the store's list.
  EXPECT_EQ(ok_of(p.command("set_api_endpoint", Json{{"endpoint", fmt::format("http://127.0.0.1:{}/graphql",
                                                                                closed_port())}}.dump())),
            nullptr);
  EXPECT_EQ(ok_of(p.command("list_packs", R"({"refresh":true})")), after);

  p.close_input();
  ASSERT_EQ(p.wait(), 0) << p.stderr_text();
}

}  // namespace
}  // namespace vellix
