// A fetched picture is the user's alone whatever the umask, like every file
// the program writes in its data directory.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/picture_fetch.hpp"
#include "fake_cloud/fake_cloud.hpp"
#include "support/temp_dir.hpp"
#include "support/umask_scope.hpp"

namespace vellix {
namespace {

TEST(PictureModeTest, AFetchedPictureIs0600WhateverTheUmask) {
  fake::FakeCloud cloud;
  cloud.add_picture("ok.png", "the picture");
  testing::TempDir dir;
  // The fake cloud is on loopback: pictures may come from there too.
  cloud::PictureOptions options;
  options.local_kinds_allowed.add(cloud::AddressKind::loopback);
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    testing::UmaskScope umask(mask);
    const std::string name = fmt::format("pic-{:o}.png", mask);
    cloud::PictureBatch batch =
        cloud::fetch_pictures({{cloud.base_url() + "/pics/ok.png", name}}, dir.path(), options);
    ASSERT_EQ(batch.fetches.size(), 1u);
    const cloud::PictureFetch& got = batch.fetches[0];
    ASSERT_EQ(got.outcome, cloud::PictureFetch::Outcome::saved) << got.error;
    EXPECT_EQ(testing::mode_of(dir.file(name).c_str()), 0600);
  }
}

}  // namespace
}  // namespace vellix
