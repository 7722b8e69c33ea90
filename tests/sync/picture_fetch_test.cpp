// The picture fetcher against the fake cloud's picture routes: redirects
// followed to http only and at most five deep, a redirect to a local file
// refused, nothing left in the folder by a fetch that did not succeed.

#include "cloud/picture_fetch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "fake_cloud/fake_cloud.hpp"
#include "support/http_environment.hpp"
#include "support/temp_dir.hpp"

namespace vellix {
namespace {

namespace fs = std::filesystem;
using Outcome = cloud::PictureFetch::Outcome;

std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PictureFetchTest, RedirectsFollowedToHttpOnlyAndAtMostFiveDeep) {
  fake::FakeCloud cloud;
  testing::TempDir dir;
  const std::string pics = cloud.base_url() + "/pics/";
  cloud.add_picture("ok.png", "the picture");
  // A local file a redirect must never reach.
  std::ofstream(dir.file("secret.txt")) << "not a picture";
  cloud.redirect_picture("moved.png", pics + "ok.png", 301);
  cloud.redirect_picture("found.png", "/pics/ok.png", 302);
  cloud.redirect_picture("local.png", "file://" + dir.file("secret.txt"), 302);
  // hop1 -> hop2 -> ... -> hop6 -> ok.png
  for (int i = 1; i <= 6; ++i) {
    cloud.redirect_picture(fmt::format("hop{}.png", i), i == 6 ? pics + "ok.png" : fmt::format("{}hop{}.png", pics, i + 1),
                           302);
  }

  struct Case {
    std::string picture;
    Outcome outcome;
    int status;
  };
  const std::vector<Case> cases = {
      {"ok.png", Outcome::saved, 200},         {"moved.png", Outcome::saved, 200},
      {"found.png", Outcome::saved, 200},      {"hop2.png", Outcome::saved, 200},  // five redirects
      {"hop1.png", Outcome::unreachable, 302},                                     // six
      {"local.png", Outcome::unreachable, 302}, {"missing.png", Outcome::http_status, 404},
  };
  cloud::PictureFetcher fetcher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    const fs::path folder = dir.path() / c.picture;
    fs::create_directories(folder);
    cloud::PictureFetch got = fetcher.fetch(pics + c.picture, folder, "pic.png");
    EXPECT_EQ(got.outcome, c.outcome) << got.error;
    EXPECT_EQ(got.status, c.status);
    if (c.outcome == Outcome::saved) {
      EXPECT_EQ(files_in(folder), std::set<std::string>{"pic.png"});
      EXPECT_EQ(read_file(folder / "pic.png"), "the picture");
    } else {
      EXPECT_TRUE(files_in(folder).empty());
    }
  }
  EXPECT_EQ(cloud.picture_hits("ok.png"), 4);
}

TEST(PictureFetchTest, ABodyCutShortLeavesNothingBehind) {
  fake::FakeCloud cloud;
  testing::TempDir dir;
  cloud.add_picture("ok.png", std::string(4096, 'x'));
  cloud.cut_pictures(true);
  cloud::PictureFetcher fetcher;
  cloud::PictureFetch got = fetcher.fetch(cloud.base_url() + "/pics/ok.png", dir.path(), "pic.png");
  EXPECT_EQ(got.outcome, Outcome::body_failed);
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(PictureFetchTest, ABodyPastTheSizeCapIsNotKept) {
  fake::FakeCloud cloud;
  testing::TempDir dir;
  cloud.add_picture("huge.png", std::string(cloud::kPictureMaxBytes + 1, 'x'));
  cloud.add_picture("full.png", std::string(cloud::kPictureMaxBytes, 'y'));
  cloud::PictureFetcher fetcher;
  EXPECT_EQ(fetcher.fetch(cloud.base_url() + "/pics/huge.png", dir.path(), "huge.png").outcome,
            Outcome::body_failed);
  EXPECT_TRUE(files_in(dir.path()).empty());
  EXPECT_EQ(fetcher.fetch(cloud.base_url() + "/pics/full.png", dir.path(), "full.png").outcome, Outcome::saved);
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "full.png"), cloud::kPictureMaxBytes);
}

}  // namespace
}  // namespace vellix
