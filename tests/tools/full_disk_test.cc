// Read-only commands on a full file system (a small tmpfs, mounted when
// the tests run as root): a catalogue left open by a killed writer needs
// its index rebuilt, which has no room on the disk, so it is rebuilt in
// memory and every command answers.
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

class FullDiskTest : public CatalogueTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mount_ = dir_.File("fs");
    ASSERT_EQ(::mkdir(mount_.c_str(), 0755), 0);
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=8m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    mounted_ = true;
    MakeCatalogue("fs/cat");
  }
  void TearDown() override {
    CatalogueTest::TearDown();
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // Writes a file until the file system has no byte left.
  void FillTheDisk() {
    FILE* f = std::fopen((mount_ + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    FILE* probe = std::fopen((mount_ + "/probe").c_str(), "w");
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(std::fwrite(block.data(), 1, block.size(), probe) == block.size() &&
                  std::fflush(probe) == 0,
              false)
        << "the file system still has room";
    std::fclose(probe);
  }

  std::string mount_;
  bool mounted_ = false;
};

TEST_F(FullDiskTest, ReadOnlyCommandsRebuildTheIndexInMemory) {
  LeaveUncleanCatalogue();
  FillTheDisk();
  const auto before = Snapshot();

  RunResult r = Drcat({"info", base_, "--json"});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  int in_memory = 0;
  for (const std::string& line : Lines(r.out))
    in_memory += nlohmann::json::parse(line).value("index_in_memory", false) ? 1 : 0;
  EXPECT_EQ(in_memory, 1) << r.out;  // the metadata table, which the killed writer left open

  r = Drcat({"query", base_, "afile", "--id", "77"});  // the killed writer's record
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_NE(r.out.find("crashed"), std::string::npos) << r.out;
  for (const char* command : {"verify", "dump"}) {
    r = Drcat({command, base_});
    EXPECT_EQ(r.code, kExitOk) << command << ": " << r.err;
  }
  EXPECT_TRUE(Snapshot() == before) << "a read-only command changed the files";
}

}  // namespace
}  // namespace drcat::testing
