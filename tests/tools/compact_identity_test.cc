// drcat compact keeps each data file's identity: owner, group and mode; a
// symbolic link stays a link to the compacted file; a base name close to
// the file-name limit still compacts; a data file with a second hard link
// is refused.  A compaction file a killed compaction left behind is
// removed by the next writable open, and nothing else under its name is.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class CompactIdentityTest : public CatalogueTest {
 protected:
  // Rewrites afile 2 a few times, so compaction has dead images to drop.
  void Rewrite(const std::string& base) {
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.OpenDb(base));
    for (uint8_t round = 0; round < 5; ++round) {
      AFileMetaDataRec m{};
      ASSERT_EQ(db.GetAFileMetaDataInfo(2u, &m), 0);
      reinterpret_cast<uint8_t*>(&m)[30] = round;  // caller-defined
      ASSERT_EQ(db.UpdateAFileMetaData(&m), 0);
    }
    db.Done();
  }

  void Compact(const std::string& base) {
    const RunResult r = Drcat({"compact", base});
    ASSERT_EQ(r.code, kExitOk) << r.out << r.err;
  }

  // No file of the directory is a compaction file.
  static void ExpectNoCompactionFiles(const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(name.find(".compact"), std::string::npos) << name;
    }
  }
};

TEST_F(CompactIdentityTest, KeepsOwnerGroupAndMode) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  Rewrite(base_);
  for (const char* ext : kExtensions) {
    ASSERT_EQ(::chown(File(ext).c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(::chmod(File(ext).c_str(), 0600), 0);
  }
  const ino_t before = Lstat(File(".mdb")).st_ino;
  Compact(base_);
  EXPECT_NE(Lstat(File(".mdb")).st_ino, before) << "the data file was not replaced";
  for (const char* ext : kExtensions) {
    const struct stat st = Lstat(File(ext));
    EXPECT_EQ(st.st_uid, kNobody) << ext;
    EXPECT_EQ(st.st_gid, kNogroup) << ext;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << ext;
  }
  ExpectNoCompactionFiles(dir_.path());
}

TEST_F(CompactIdentityTest, OwnerThatCannotBeKeptRefusesTheCompaction) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  // Root's files, writable by everybody: another user may open them for
  // writing but cannot give a new file to root.
  Rewrite(base_);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  for (const char* ext : kExtensions) ASSERT_EQ(::chmod(File(ext).c_str(), 0666), 0);
  const ino_t before = Lstat(File(".mdb")).st_ino;
  const pid_t pid = ::fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    if (::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const RunResult r = Drcat({"compact", base_});
    const bool refused =
        r.code == kExitFailed &&
        r.err.find("could not keep the owner, group and mode") != std::string::npos;
    if (!refused) std::fprintf(stderr, "exit %d, stderr:\n%s", r.code, r.err.c_str());
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Lstat(File(".mdb")).st_ino, before) << "the data file was replaced";
  for (const char* ext : kExtensions) EXPECT_EQ(Lstat(File(ext)).st_uid, 0u) << ext;
  ExpectNoCompactionFiles(dir_.path());
}

TEST_F(CompactIdentityTest, LinkedCatalogueStaysLinked) {
  // The real files in one directory, links to them under another.
  const std::string real_dir = dir_.File("real"), link_dir = dir_.File("links");
  ASSERT_EQ(::mkdir(real_dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(link_dir.c_str(), 0755), 0);
  for (const char* ext : kExtensions) {
    ASSERT_EQ(::rename(File(ext).c_str(), (real_dir + "/cat" + ext).c_str()), 0);
    ASSERT_EQ(::symlink((real_dir + "/cat" + ext).c_str(), (link_dir + "/cat" + ext).c_str()), 0);
  }
  const std::string linked = link_dir + "/cat";
  verify_at_end_ = false;  // base_ is gone: the end of the test verifies it through the links
  Rewrite(linked);
  const std::string records = Drcat({"dump", linked, "--json"}).out;
  const ino_t before = Lstat(real_dir + "/cat.mdb").st_ino;
  Compact(linked);
  for (const char* ext : kExtensions) {
    EXPECT_TRUE(S_ISLNK(Lstat(link_dir + "/cat" + ext).st_mode)) << ext << " is no longer a link";
    EXPECT_EQ(std::filesystem::read_symlink(link_dir + "/cat" + ext).string(),
              real_dir + "/cat" + ext);
  }
  EXPECT_NE(Lstat(real_dir + "/cat.mdb").st_ino, before) << "the real data file was not compacted";
  ExpectNoCompactionFiles(real_dir);
  ExpectNoCompactionFiles(link_dir);
  // Through the links and at the real path: one catalogue, compacted.
  EXPECT_EQ(Drcat({"dump", linked, "--json"}).out, records);
  EXPECT_EQ(Drcat({"dump", real_dir + "/cat", "--json"}).out, records);
  const RunResult info = Drcat({"info", real_dir + "/cat", "--json"});
  EXPECT_NE(info.out.find("\"table\":\"metadata\",\"records\":4,\"slots\":4,"), std::string::npos)
      << info.out;
  EXPECT_TRUE(drcatalog::testing::ExpectCatalogueVerifies(linked));
}

TEST_F(CompactIdentityTest, BaseNameNearTheFileNameLimitCompacts) {
  // "<246 bytes>.mdb" is a 250-byte name: a suffix of 8 more bytes would not fit.
  MakeCatalogue(std::string(246, 'c'));
  Rewrite(base_);
  const std::string records = Drcat({"dump", base_, "--json"}).out;
  Compact(base_);
  EXPECT_EQ(Drcat({"dump", base_, "--json"}).out, records);
  ExpectNoCompactionFiles(dir_.path());
}

TEST_F(CompactIdentityTest, HardLinkedDataFileIsRefused) {
  const std::string other = dir_.File("second-name.odb");
  ASSERT_EQ(::link(File(".odb").c_str(), other.c_str()), 0);
  const std::string records = Drcat({"dump", base_, "--table", "oml", "--json"}).out;
  const RunResult r = Drcat({"compact", base_});
  EXPECT_EQ(r.code, kExitFailed) << r.out << r.err;
  EXPECT_NE(r.err.find(File(".odb") + " has 2 hard links"), std::string::npos) << r.err;
  // Both names still reach the one file, with every record.
  EXPECT_EQ(Lstat(File(".odb")).st_ino, Lstat(other).st_ino);
  EXPECT_EQ(Drcat({"dump", base_, "--table", "oml", "--json"}).out, records);
  ExpectNoCompactionFiles(dir_.path());
}

TEST_F(CompactIdentityTest, LeftoverOfThisTableIsRemovedByTheNextWritableOpen) {
  // A killed compaction's file: a data file of this very table.
  const std::string leftover = File(".mdb") + ".compact";
  std::filesystem::copy_file(File(".mdb"), leftover);
  // Read-only commands remove nothing.
  EXPECT_EQ(Drcat({"info", base_}).code, kExitOk);
  EXPECT_TRUE(std::filesystem::exists(leftover));
  // A compaction killed while it was creating its file: empty, or a torn
  // first header copy.
  const std::string empty = File(".dat") + ".compact";
  std::ofstream(empty, std::ios::binary).flush();
  const std::string torn = File(".odb") + ".compact";
  {
    std::ofstream out(torn, std::ios::binary);
    out << std::string("ISAMDAT\0", 8) << std::string(1000, '\x5a');
  }
  const RunResult r = Drcat({"repair", base_});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_FALSE(std::filesystem::exists(empty));
  EXPECT_FALSE(std::filesystem::exists(torn));
  EXPECT_EQ(Drcat({"compact", base_}).code, kExitOk);
}

TEST_F(CompactIdentityTest, OtherFilesUnderTheLeftoverNameAreKept) {
  MakeCatalogue("other");  // base_ is now the other catalogue
  const std::string other_mdb = base_ + ".mdb";
  MakeCatalogue("cat2");
  // A link to a data file of this table, a data file of another table, a
  // file that is no data file at all.
  const std::string copy = dir_.File("copy.dat");
  std::filesystem::copy_file(File(".dat"), copy);
  ASSERT_EQ(::symlink(copy.c_str(), (File(".dat") + ".compact").c_str()), 0);
  std::filesystem::copy_file(other_mdb, File(".mdb") + ".compact");
  {
    std::ofstream junk(File(".odb") + ".compact");
    junk << "not a data file";
  }
  const RunResult r = Drcat({"repair", base_});
  EXPECT_EQ(r.code, kExitOk) << r.err;
  EXPECT_TRUE(S_ISLNK(Lstat(File(".dat") + ".compact").st_mode));
  EXPECT_TRUE(S_ISREG(Lstat(File(".mdb") + ".compact").st_mode));
  EXPECT_TRUE(S_ISREG(Lstat(File(".odb") + ".compact").st_mode));
  EXPECT_TRUE(std::filesystem::exists(copy));
}

}  // namespace
}  // namespace drcat::testing
