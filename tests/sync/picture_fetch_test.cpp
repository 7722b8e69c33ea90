// The picture fetcher against the fake cloud's picture routes: redirects
// followed to http only and at most five deep, a redirect to a local file
// refused, nothing left in the folder by a fetch that did not succeed, local
// addresses refused on the socket unless their kind is allowed, addresses
// past 8 KiB not fetched, a batch kept within its budget and the disk's
// floor, transfers that run side by side, and a stop that ends the
// transfers under way.

#include "cloud/picture_fetch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "fake_cloud/fake_cloud.hpp"
#include "support/files.hpp"
#include "support/http_environment.hpp"
#include "support/temp_dir.hpp"

namespace vellix {
namespace {

using testing::files_in;
using testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = cloud::PictureFetch::Outcome;

cloud::AddressKinds loopback_allowed() {
  cloud::AddressKinds kinds;
  kinds.add(cloud::AddressKind::loopback);
  return kinds;
}

// One batch's case: the job, what it should come to, and the status seen.
struct Case {
  std::string url;
  Outcome outcome;
  int status = 0;
  std::string error = {};  // the start of the error, when checked
};

// Runs every case as one job of one batch (the job's name is its index) and
// checks each outcome and that the folder holds exactly the saved pictures,
// each with `body`.
cloud::PictureBatch run_cases(const std::vector<Case>& cases, const fs::path& dir, const std::string& body,
                              const cloud::PictureOptions& options) {
  std::vector<cloud::PictureJob> jobs;
  for (std::size_t i = 0; i < cases.size(); ++i) jobs.push_back({cases[i].url, std::to_string(i) + ".png"});
  cloud::PictureBatch got = cloud::fetch_pictures(jobs, dir, options);
  std::set<std::string> saved;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].url.substr(0, 200));
    const cloud::PictureFetch& f = got.fetches.at(i);
    EXPECT_EQ(f.outcome, cases[i].outcome) << f.error;
    EXPECT_EQ(f.status, cases[i].status);
    EXPECT_TRUE(f.error.starts_with(cases[i].error)) << f.error;
    if (cases[i].outcome == Outcome::saved) {
      saved.insert(jobs[i].name);
      EXPECT_EQ(read_file(dir / jobs[i].name), body);
      EXPECT_EQ(fs::status(dir / jobs[i].name).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  EXPECT_EQ(got.saved, saved.size());
  EXPECT_EQ(files_in(dir), saved) << "only whole pictures, under their names";
  return got;
}

TEST(PictureFetchTest, RedirectsFollowedToHttpOnlyAndAtMostFiveDeep) {
  fake::FakeCloud cloud;
  testing::TempDir dir;
  const fs::path folder = dir.path() / "pictures";
  fs::create_directories(folder);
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
  const std::vector<Case> cases = {
      {pics + "ok.png", Outcome::saved, 200},        {pics + "moved.png", Outcome::saved, 200},
      {pics + "found.png", Outcome::saved, 200},     {pics + "hop2.png", Outcome::saved, 200},  // five redirects
      {pics + "hop1.png", Outcome::unreachable, 302},                                           // six
      {pics + "local.png", Outcome::unreachable, 302}, {pics + "missing.png", Outcome::http_status, 404},
  };
  run_cases(cases, folder, "the picture", {.local_kinds_allowed = loopback_allowed()});
  EXPECT_EQ(cloud.picture_hits("ok.png"), 4);
}

TEST(PictureFetchTest, ABodyCutShortLeavesNothingBehind) {
  fake::FakeCloud cloud;
  testing::TempDir dir;
  cloud.add_picture("ok.png", std::string(4096, 'x'));
  cloud.cut_pictures(true);
  run_cases({{cloud.base_url() + "/pics/ok.png", Outcome::body_failed, 200}}, dir.path(), "",
            {.local_kinds_allowed = loopback_allowed()});
}

TEST(PictureFetchTest, ABodyPastTheSizeCapIsNotKept) {
  fake::FakeCloud cloud;
  testing::TempDir dir;
  cloud.add_picture("huge.png", std::string(cloud::kPictureMaxBytes + 1, 'x'));
  cloud.add_picture("full.png", std::string(cloud::kPictureMaxBytes, 'y'));
  run_cases({{cloud.base_url() + "/pics/huge.png", Outcome::body_failed, 200}}, dir.path(), "",
            {.local_kinds_allowed = loopback_allowed()});
  run_cases({{cloud.base_url() + "/pics/full.png", Outcome::saved, 200}}, dir.path(),
            std::string(cloud::kPictureMaxBytes, 'y'), {.local_kinds_allowed = loopback_allowed()});
}

TEST(PictureFetchTest, LocalAddressesAreRefusedOnTheSocketUnlessTheirKindIsAllowed) {
  fake::FakeCloud cloud;
  testing::TempDir dir;
  cloud.add_picture("ok.png", "the picture");
  const std::string path = fmt::format(":{}/pics/ok.png", cloud.port());
  // Each way of naming the computer itself.
  const std::vector<std::string> urls = {"http://127.0.0.1" + path, "http://localhost" + path,
                                         "http://[::ffff:127.0.0.1]" + path, "http://0.0.0.0" + path};
  std::vector<Case> refused;
  for (const std::string& url : urls) refused.push_back({url, Outcome::refused, 0});
  refused[0].error = "127.0.0.1 is a loopback address, not one on the internet";
  refused[2].error = "::ffff:127.0.0.1 is a loopback address, not one on the internet";
  refused[3].error = "0.0.0.0 is an unspecified address, not one on the internet";
  run_cases(refused, dir.path(), "", {});
  EXPECT_EQ(cloud.picture_hits("ok.png"), 0) << "nothing reached the computer's own server";
  EXPECT_TRUE(cloud.requests().empty());

  // Allowing loopback (a cloud on loopback) lets those on loopback through,
  // and only those: 0.0.0.0 is of another kind.
  std::vector<Case> allowed;
  for (const std::string& url : urls) allowed.push_back({url, Outcome::saved, 200});
  allowed[3] = {urls[3], Outcome::refused, 0, "0.0.0.0 is an unspecified address"};
  testing::TempDir other;
  run_cases(allowed, other.path(), "the picture", {.local_kinds_allowed = loopback_allowed()});
  EXPECT_EQ(cloud.picture_hits("ok.png"), 3);
}

TEST(PictureFetchTest, AnAddressLongerThan8KiBIsNotFetched) {
  fake::FakeCloud cloud;
  testing::TempDir dir;
  const std::string base = cloud.base_url() + "/pics/";
  const std::string at_limit_name = std::string(cloud::kPictureMaxUrlBytes - base.size() - 4, 'a') + ".png";
  cloud.add_picture(at_limit_name, "the picture");
  const std::string at_limit = base + at_limit_name;
  ASSERT_EQ(at_limit.size(), 8192u);
  run_cases({{at_limit, Outcome::saved, 200},
             {at_limit + "x", Outcome::refused, 0, "the address is longer than 8 KiB"},
             // Past libcurl's own limit for a string.
             {base + std::string(8'000'001, 'b'), Outcome::refused, 0, "the address is longer than 8 KiB"}},
            dir.path(), "the picture", {.local_kinds_allowed = loopback_allowed()});
  EXPECT_EQ(cloud.requests().size(), 1u);
}

TEST(PictureFetchTest, ABatchStopsAtItsBudgetAndAtTheDisksFloor) {
  fake::FakeCloud cloud;
  const std::string body(20 * 1024, 'p');
  std::vector<std::string> urls;
  for (int i = 0; i < 5; ++i) {
    cloud.add_picture(fmt::format("p{}.png", i), body);
    urls.push_back(fmt::format("{}/pics/p{}.png", cloud.base_url(), i));
  }
  // One at a time, so the order is known: 50 KiB hold two pictures, the
  // third is dropped part-way, the rest are never asked for.
  {
    testing::TempDir dir;
    cloud::PictureOptions options{.limits = {.parallel = 1, .budget = 50 * 1024},
                                  .local_kinds_allowed = loopback_allowed()};
    cloud::PictureBatch got = run_cases({{urls[0], Outcome::saved, 200},
                                         {urls[1], Outcome::saved, 200},
                                         {urls[2], Outcome::skipped, 200},
                                         {urls[3], Outcome::skipped, 0},
                                         {urls[4], Outcome::skipped, 0}},
                                        dir.path(), body, options);
    EXPECT_EQ(got.limit, "the pictures of one download may take at most 50 KiB");
    EXPECT_EQ(cloud.picture_hits("p3.png"), 0);
  }
  // A floor above what the disk has free: nothing is even asked for.
  {
    testing::TempDir dir;
    const std::uint64_t floor = std::uint64_t{1} << 60;
    cloud::PictureOptions options{.limits = {.free_floor = floor}, .local_kinds_allowed = loopback_allowed()};
    std::vector<Case> cases;
    for (const std::string& url : urls) cases.push_back({url, Outcome::skipped, 0});
    cloud::PictureBatch got = run_cases(cases, dir.path(), body, options);
    EXPECT_EQ(got.limit, "the disk would keep less than 1099511627776 MiB free");
  }
  // Within both, all of them, eight at a time.
  {
    testing::TempDir dir;
    std::vector<Case> cases;
    for (const std::string& url : urls) cases.push_back({url, Outcome::saved, 200});
    cloud::PictureBatch got = run_cases(cases, dir.path(), body, {.local_kinds_allowed = loopback_allowed()});
    EXPECT_EQ(got.limit, std::nullopt);
  }
}

// The transfers of a batch run side by side: with every picture held back
// by the cloud, several of them are under way at once (one at a time, the
// cloud would never see more than one).
TEST(PictureFetchTest, ABatchsPicturesTransferSideBySide) {
  fake::FakeCloud cloud;
  testing::TempDir dir;
  const std::string body = "the picture";
  std::vector<Case> cases;
  for (int i = 0; i < 16; ++i) {
    cloud.add_picture(fmt::format("side{}.png", i), body);
    cases.push_back({fmt::format("{}/pics/side{}.png", cloud.base_url(), i), Outcome::saved, 200});
  }
  cloud.set_picture_delay(500ms);
  run_cases(cases, dir.path(), body, {.local_kinds_allowed = loopback_allowed()});
  EXPECT_GE(cloud.most_pictures_at_once(), 4);
}

TEST(PictureFetchTest, AStopEndsTheTransfersUnderWayAndLeavesNothing) {
  fake::FakeCloud cloud;
  testing::TempDir dir;
  cloud.add_picture("slow.png", "the picture");
  cloud.set_picture_delay(30s);
  std::atomic<bool> stopping{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stopping = true;
  });
  std::vector<Case> cases(3, {cloud.base_url() + "/pics/slow.png", Outcome::skipped, 0});
  const auto t0 = std::chrono::steady_clock::now();
  run_cases(cases, dir.path(), "", {.local_kinds_allowed = loopback_allowed(), .stopping = &stopping});
  stopper.join();
  // Not a speed goal: a stop that did not end the transfers would wait 20 s
  // for their time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(PictureSizeTextTest, WholeMebibytesAndKibibytesElseBytes) {
  EXPECT_EQ(cloud::size_text(512u << 20), "512 MiB");
  EXPECT_EQ(cloud::size_text(8u << 10), "8 KiB");
  EXPECT_EQ(cloud::size_text((1u << 20) + 1024), "1025 KiB");
  EXPECT_EQ(cloud::size_text(1000), "1000 bytes");
  EXPECT_EQ(cloud::size_text(0), "0 bytes");
}

}  // namespace
}  // namespace vellix
