// Pack pictures where the network and the disk are the test's own: each test
// runs inside a private network and mount namespace (unshare), so it may
// give its loopback interface an address standing for the internet and
// mount a small file system.
//
//   - with the cloud on 192.0.2.10, pictures on the computer itself (by
//     address, by name, in IPv6 form, behind a redirect) are refused before
//     anything reaches them, a proxy from the environment is not used, and
//     the cloud's own pictures arrive;
//   - on a file system that the pictures would fill, the download stops at
//     the free-space floor, answers, and the store still takes answers.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "base/log.hpp"
#include "commands/exam_commands.hpp"
#include "commands/pack_commands.hpp"
#include "db/settings.hpp"
#include "exam/open_pack.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "records/account.hpp"
#include "support/files.hpp"
#include "support/http_environment.hpp"
#include "support/netns.hpp"
#include "support/test_app.hpp"
#include "sync/packs.hpp"

namespace vellix {
namespace {

using testing::files_in;
using testing::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake::Json;

constexpr char kPhysicsPack[] = "jamb:Physics";

// A catalogue pack of jamb Physics whose question i + 1 shows picture
// address i.
fake::PackSpec pack_with_pictures(const std::vector<std::string>& urls) {
  Json items = Json::array();
  for (const std::string& url : urls) items.push_back(Json{{"imageUrl", url}});
  return {.packId = kPhysicsPack,
          .exam = "jamb",
          .subject = "Physics",
          .questions = static_cast<std::int64_t>(urls.size()),
          .items = std::move(items)};
}

// Signed in to `cloud` as ada, with the cloud's endpoint stored.
void sign_in(Runtime& rt, App& app, fake::FakeCloud& cloud) {
  cloud.add_account({.id = "stu-ada", .userName = "ada", .password = "pw", .firstName = "Ada", .lastName = "Obi"});
  rt.block_on(db::set_setting(app.db, db::setting::kApiEndpoint, cloud.endpoint()));
  rt.block_on(db::set_json_setting(app.db, db::setting::kMe,
                                   records::Me{.id = "stu-ada", .username = "ada", .firstName = "Ada", .lastName = "Obi"}));
  app.set_cloud_token(cloud.issue_token("ada"));
}

TEST(PictureSourcesTest, WithTheCloudOnTheInternetNoPictureComesFromTheComputerItself) {
  if (testing::run_in_private_namespace({}, 120s)) return;
  ASSERT_NO_FATAL_FAILURE(testing::set_up_loopback_only({"192.0.2.10/32"}));

  // The cloud at an address of the internet; a service of the computer
  // itself (an admin page, say) on 127.0.0.1 with something to hide.
  fake::FakeCloud cloud({.bind_address = "192.0.2.10"});
  fake::FakeCloud local;
  local.add_picture("secret.png", "the admin page's secret");
  cloud.add_picture("ok.png", "the picture");
  cloud.redirect_picture("to-local.png", local.base_url() + "/pics/secret.png");
  const std::string ok = cloud.base_url() + "/pics/ok.png";
  const std::string at_local = fmt::format(":{}/pics/secret.png", local.port());
  const std::vector<std::string> refused = {
      "http://127.0.0.1" + at_local, cloud.base_url() + "/pics/to-local.png", "http://localhost" + at_local,
      "http://[::ffff:127.0.0.1]" + at_local, "http://0.0.0.0" + at_local};
  std::vector<std::string> urls = {ok};
  urls.insert(urls.end(), refused.begin(), refused.end());
  cloud.set_catalogue({pack_with_pictures(urls)});

  testing::TempDir dir;
  Runtime rt{2, 4};
  std::shared_ptr<App> app = testing::make_test_app(dir, rt);
  sign_in(rt, *app, cloud);
  log::Capture logs;
  records::PackRow row = rt.block_on(commands::download_pack(app, kPhysicsPack));
  EXPECT_EQ(row.status, "ready");

  EXPECT_TRUE(local.requests().empty()) << "nothing reached the computer's own service";
  EXPECT_EQ(files_in(app->pictures_dir), std::set<std::string>{exam::picture_file_name(ok)});
  EXPECT_EQ(read_file(app->pictures_dir / exam::picture_file_name(ok)), "the picture");
  // The address each was refused at (localhost stands for two; either is
  // the last one tried).
  const std::vector<std::vector<std::string>> refused_at = {{"127.0.0.1 is a loopback address"},
                                                            {"127.0.0.1 is a loopback address"},
                                                            {"127.0.0.1 is a loopback address", "::1 is a loopback address"},
                                                            {"::ffff:127.0.0.1 is a loopback address"},
                                                            {"0.0.0.0 is an unspecified address"}};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    bool found = false;
    for (const std::string& why : refused_at[i]) {
      found = found || logs.contains(fmt::format("WARN vellix_core::packs: picture {}: {}, not one on the internet",
                                                 refused[i], why));
    }
    EXPECT_TRUE(found) << refused[i];
  }
  EXPECT_EQ(cloud.picture_hits("to-local.png"), 1);
  EXPECT_TRUE(logs.contains("jamb:Physics: cached 1 picture(s)"));

  // A proxy in the environment (here the local service) is not used: the
  // cloud's picture comes straight from the cloud.
  fs::remove(app->pictures_dir / exam::picture_file_name(ok));
  ::setenv("http_proxy", local.base_url().c_str(), 1);
  ::setenv("HTTP_PROXY", local.base_url().c_str(), 1);
  const std::size_t fetched = rt.block_on(sync::cache_pack_pictures(app, kPhysicsPack));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(fetched, 1u);
  EXPECT_EQ(cloud.picture_hits("ok.png"), 2);
  EXPECT_TRUE(local.requests().empty());
}

TEST(PictureDiskTest, PicturesThatWouldPassTheFloorLeaveItFreeAndTheStoreUsable) {
  if (testing::run_in_private_namespace({}, 120s)) return;
  ASSERT_NO_FATAL_FAILURE(testing::set_up_loopback_only());

  // The data directory on a file system of 16 MiB of its own; the floor at 8.
  testing::TempDir dir;
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16m,mode=0700"), 0) << std::strerror(errno);
  constexpr std::uint64_t kFloor = 8u << 20;
  auto free_now = [&] {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(dir.path().c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  };

  // Twelve pictures of 1 MiB: more than the file system holds above the floor.
  fake::FakeCloud cloud;
  std::vector<std::string> urls;
  for (int i = 1; i <= 12; ++i) {
    std::string bytes(1u << 20, static_cast<char>('a' + i));
    cloud.add_picture(fmt::format("big{}.png", i), std::move(bytes));
    urls.push_back(fmt::format("{}/pics/big{}.png", cloud.base_url(), i));
  }
  cloud.set_catalogue({pack_with_pictures(urls)});
  {
    Runtime rt{2, 4};
    std::shared_ptr<App> app = testing::make_test_app(dir, rt, {.picture_limits = {.free_floor = kFloor}});
    sign_in(rt, *app, cloud);
    log::Capture logs;
    records::PackRow row = rt.block_on(commands::download_pack(app, kPhysicsPack));
    EXPECT_EQ(row.status, "ready");
    EXPECT_EQ(row.questions, 12);
    EXPECT_GE(free_now(), kFloor);

    std::size_t kept = 0;
    for (const std::string& name : files_in(app->pictures_dir)) {
      EXPECT_FALSE(name.starts_with(".")) << "no temporary file left: " << name;
      ++kept;
    }
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, 12u);
    const auto skipped_line = [&] {
      for (const std::string& line : logs.lines()) {
        if (line.find("picture(s) not fetched") != std::string::npos) return line;
      }
      return std::string();
    }();
    EXPECT_TRUE(skipped_line.starts_with("WARN vellix_core::packs: jamb:Physics: ")) << skipped_line;
    EXPECT_TRUE(skipped_line.ends_with(" picture(s) not fetched: the disk would keep less than 8 MiB free"))
        << skipped_line;
    const std::vector<std::string> lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("not fetched") != std::string::npos; }),
              1);

    // The store still takes work: an exam starts on the pack and is answered.
    records::SessionView view = rt.block_on(commands::exam_start(
        app, records::ExamConfig{.surface = "me", .exam = records::ExamKind::jamb, .subjects = {"Physics"}}));
    ASSERT_FALSE(view.questions.empty());
    EXPECT_NO_THROW(rt.block_on(commands::exam_answer(app, view.id, view.questions[0].id, 0, std::nullopt, std::nullopt)));
  }
  ::umount2(dir.path().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace vellix
