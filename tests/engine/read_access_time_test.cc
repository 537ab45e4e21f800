// A read-only open reads without moving the file's access time where the
// caller may ask for that (its own file, or any file when privileged), and
// still opens a file of another owner, which the kernel will not read that
// way for an unprivileged caller: there the access time moves as usual.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "io/env.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using isam::testing::TempDir;

class ReadAccessTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("file");
    std::ofstream(path_) << "some bytes to read";
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    // A day before the modification time: any read would move it, relatime
    // or not.
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    struct timespec times[2] = {st.st_mtim, {0, UTIME_OMIT}};
    times[0].tv_sec -= 24 * 3600;
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
    atime_ = times[0];
  }

  // Opens the file read-only through the real file system and reads it
  // all; 0 when that worked.
  static int OpenAndRead(const std::string& path) {
    std::unique_ptr<isam::File> file;
    if (!isam::Env::Posix()->Open(path, isam::OpenMode::kExistingReadOnly, &file).ok()) return 1;
    char buf[64];
    size_t got = 0;
    if (!file->Read(0, buf, sizeof buf, &got).ok() || got == 0) return 2;
    return 0;
  }

  bool AccessTimeMoved() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) != 0 || st.st_atim.tv_sec != atime_.tv_sec ||
           st.st_atim.tv_nsec != atime_.tv_nsec;
  }

  TempDir dir_;
  std::string path_;
  struct timespec atime_ {};
};

TEST_F(ReadAccessTimeTest, OwnFileIsReadWithItsAccessTimeKept) {
  ASSERT_EQ(OpenAndRead(path_), 0);
  EXPECT_FALSE(AccessTimeMoved());
}

TEST_F(ReadAccessTimeTest, FileOfAnotherOwnerIsStillOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read a file of another owner";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // An unprivileged reader (nobody) of root's file: O_NOATIME is refused
  // with EPERM, and the open must go on without it.
  const isam::testing::ChildOutcome out = isam::testing::RunInChild(10, [&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
    return OpenAndRead(path_);
  });
  ASSERT_FALSE(out.signaled);
  EXPECT_EQ(out.exit_code, 0) << "1: the open failed, 2: the read failed";
  EXPECT_TRUE(AccessTimeMoved()) << "a reader who may not keep it moves the access time";
}

}  // namespace
