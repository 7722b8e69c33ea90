// Private folders and files: made 0700 and 0600 whatever the umask, looser
// ones of the user's own tightened, links and other users' files left alone.

#include "base/private_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/log.hpp"
#include "support/temp_dir.hpp"
#include "support/umask_scope.hpp"

namespace vellix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::UmaskScope;

int mode_of(const fs::path& p) { return testing::mode_of(p.c_str()); }

TEST(PrivateFilesTest, FoldersAreMadePrivateWhateverTheUmask) {
  log::init("info");
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    UmaskScope umask(mask);
    log::Capture capture;
    const fs::path deep = dir.path() / "a" / "b" / "data";
    make_private_dir(deep, "test");
    // Every folder made is 0700; the folder that was there is not touched.
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700);
    EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700);
    EXPECT_EQ(mode_of(deep), 0700);
    EXPECT_EQ(mode_of(dir.path()), 0755);
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
    // Made again: nothing to do.
    make_private_dir(deep, "test");
    EXPECT_EQ(mode_of(deep), 0700);
  }
}

TEST(PrivateFilesTest, AnOpenFolderOfTheUsersOwnIsTightenedAndSaysSo) {
  log::init("info");
  TempDir dir;
  const fs::path data = dir.path() / "data";
  struct Case {
    mode_t mode;
    mode_t after;
    bool logged;
  };
  const Case cases[] = {
      {0755, 0700, true}, {0777, 0700, true}, {0710, 0700, true},
      {01777, 01700, true},  // the sticky bit stays
      {0700, 0700, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::create_directories(data);
    ASSERT_EQ(::chmod(data.c_str(), c.mode), 0);
    log::Capture capture;
    make_private_dir(data, "vellix_core");
    EXPECT_EQ(mode_of(data), static_cast<int>(c.after));
    EXPECT_EQ(capture.contains(fmt::format("INFO vellix_core: the folder {} was open to other users (mode {:04o}); "
                                           "it is private now (mode {:04o})",
                                           data.string(), c.mode, c.after)),
              c.logged)
        << fmt::format("{}", fmt::join(capture.lines(), "\n"));
  }

  // A file where the folder should be, or under it: an error, nothing made.
  std::ofstream(dir.path() / "file") << "x";
  for (const fs::path& bad : {dir.path() / "file", dir.path() / "file" / "data"}) {
    SCOPED_TRACE(bad.string());
    EXPECT_TRUE(make_private_dir(bad, "test", std::nothrow) == std::errc::not_a_directory);
    EXPECT_THROW(make_private_dir(bad, "test"), std::system_error);
  }
}

TEST(PrivateFilesTest, FilesAreMadeAndKept0600) {
  TempDir dir;
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    UmaskScope umask(mask);
    const fs::path file = dir.path() / fmt::format("new-{:o}", mask);
    int fd = open_private_file(file, O_WRONLY | O_EXCL);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    EXPECT_EQ(mode_of(file), 0600);
    // O_EXCL is kept: an existing file is not opened again.
    EXPECT_EQ(open_private_file(file, O_WRONLY | O_EXCL), -1);
    EXPECT_EQ(errno, EEXIST);
  }

  // An existing file left open to others is tightened when opened, its
  // content kept.
  const fs::path loose = dir.path() / "loose";
  std::ofstream(loose) << "kept";
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  int fd = open_private_file(loose, O_RDWR);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(mode_of(loose), 0600);
  std::ifstream in(loose);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "kept");

  // The last step of the path is never a link that is followed.
  const fs::path target = dir.path() / "target";
  std::ofstream(target) << "x";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, dir.path() / "link");
  EXPECT_EQ(open_private_file(dir.path() / "link", O_RDWR), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(mode_of(target), 0644);
}

TEST(PrivateFilesTest, TighteningLeavesMissingFilesLinksAndPrivateFilesAlone) {
  TempDir dir;
  const fs::path file = dir.path() / "vellix.db-wal";
  EXPECT_FALSE(tighten_private_file(file));  // missing: no error
  std::ofstream(file) << "x";
  for (mode_t mode : {0644, 0666, 0604, 0640, 0755}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_TRUE(tighten_private_file(file));
    EXPECT_EQ(mode_of(file), 0600);
  }
  for (mode_t mode : {0600, 0400}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_FALSE(tighten_private_file(file));
    EXPECT_EQ(mode_of(file), static_cast<int>(mode));
  }

  const fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "x";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  fs::create_symlink(target, dir.path() / "vellix.db-shm");
  EXPECT_FALSE(tighten_private_file(dir.path() / "vellix.db-shm"));
  EXPECT_EQ(mode_of(target), 0644);
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::chmod((dir.path() / "folder").c_str(), 0755), 0);
  EXPECT_FALSE(tighten_private_file(dir.path() / "folder"));
  EXPECT_EQ(mode_of(dir.path() / "folder"), 0755);
}

}  // namespace
}  // namespace vellix
