// A writing command never writes into a file that is not its table's own:
// a symbolic link of one user to another user's file (followed by root),
// a link or a hard link to another catalogue's index, any other file put
// in place of an index.  Each is refused with one line and the file is
// left as it was, bytes, mode and owner.  An index of ours that is
// damaged, or empty, is still rebuilt, by a new file taking the name.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

constexpr uid_t kNobody = 65534;

// Bytes, mode, owner and inode of a file (following links), to compare.
std::string Fingerprint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << "ino " << st.st_ino << " mode " << std::oct << (st.st_mode & 07777) << std::dec
      << " owner " << st.st_uid << ':' << st.st_gid << " mtime " << st.st_mtim.tv_sec << '.'
      << st.st_mtim.tv_nsec << ' ' << in.rdbuf();
  return out.str();
}

void WriteText(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

class ForeignIndexTest : public CatalogueTest {
 public:
  using CatalogueTest::dir_;

  // Another catalogue beside base_, closed clean; its chunk map's index.
  std::string OtherIndex() {
    const std::string keep = base_;
    const std::string name = "other" + std::to_string(others_++);
    MakeCatalogue(name);
    base_ = keep;
    return dir_.File(name + ".idx");
  }

 protected:
  // No file of a rebuild is left in the directory.
  void ExpectNoLeftover() {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      EXPECT_EQ(entry.path().string().find(".rebuild"), std::string::npos) << entry.path();
    }
  }

 private:
  int others_ = 0;
};

struct ForeignCase {
  const char* name;
  bool needs_root;
  // Puts the foreign file in place of (or behind) cat.idx; returns the
  // path of the file that must come through untouched.
  std::function<std::string(ForeignIndexTest&, const std::string& idx)> plant;
  const char* says;          // in the refusal's line
  const char* ext = ".idx";  // the file that line names
};

const ForeignCase kForeign[] = {
    {"a link of another owner to root's file", true,
     [](ForeignIndexTest& t, const std::string& idx) {
       std::string target = t.dir_.File("roots-file");
       WriteText(target, "root's own bytes\n", 0600);
       EXPECT_EQ(::unlink(idx.c_str()), 0);
       EXPECT_EQ(::symlink(target.c_str(), idx.c_str()), 0);
       EXPECT_EQ(::lchown(idx.c_str(), kNobody, kNobody), 0);
       return target;
     },
     "is a symbolic link of uid 65534 to a file of uid 0"},
    {"a link of another owner to root's catalogue's index", true,
     [](ForeignIndexTest& t, const std::string& idx) {
       std::string target = t.OtherIndex();
       EXPECT_EQ(::unlink(idx.c_str()), 0);
       EXPECT_EQ(::symlink(target.c_str(), idx.c_str()), 0);
       EXPECT_EQ(::lchown(idx.c_str(), kNobody, kNobody), 0);
       return target;
     },
     "is a symbolic link of uid 65534"},
    // The data file too: a writing open would append to root's table.
    {"links of another owner to both files of root's catalogue's table", true,
     [](ForeignIndexTest& t, const std::string& idx) {
       const std::string target = t.OtherIndex();
       const std::string data = idx.substr(0, idx.size() - 4) + ".dat";
       std::string target_data = target.substr(0, target.size() - 4) + ".dat";
       for (const auto& [name, to] : {std::pair{idx, target}, std::pair{data, target_data}}) {
         EXPECT_EQ(::unlink(name.c_str()), 0);
         EXPECT_EQ(::symlink(to.c_str(), name.c_str()), 0);
         EXPECT_EQ(::lchown(name.c_str(), kNobody, kNobody), 0);
       }
       return target_data;
     },
     "is a symbolic link of uid 65534", ".dat"},
    {"a link to another catalogue's index", false,
     [](ForeignIndexTest& t, const std::string& idx) {
       std::string target = t.OtherIndex();
       EXPECT_EQ(::unlink(idx.c_str()), 0);
       EXPECT_EQ(::symlink(target.c_str(), idx.c_str()), 0);
       return target;
     },
     "do not belong together"},
    {"a hard link to another catalogue's index", false,
     [](ForeignIndexTest& t, const std::string& idx) {
       std::string target = t.OtherIndex();
       EXPECT_EQ(::unlink(idx.c_str()), 0);
       EXPECT_EQ(::link(target.c_str(), idx.c_str()), 0);
       return target;
     },
     "do not belong together"},
    {"another file in place of the index", false,
     [](ForeignIndexTest&, const std::string& idx) {
       WriteText(idx, "#!/bin/sh\necho not an index\n", 0640);
       return idx;
     },
     "is not an index file"},
    {"random bytes in place of the index", false,
     [](ForeignIndexTest&, const std::string& idx) {
       std::string bytes(3 * 4096, '\0');
       uint32_t x = 12345;
       for (char& c : bytes) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
       WriteText(idx, bytes, 0600);
       return idx;
     },
     "is not an index file"},
    {"a link to a file that is no index", false,
     [](ForeignIndexTest& t, const std::string& idx) {
       std::string target = t.dir_.File("notes.txt");
       WriteText(target, "my notes\n", 0644);
       EXPECT_EQ(::unlink(idx.c_str()), 0);
       EXPECT_EQ(::symlink(target.c_str(), idx.c_str()), 0);
       return target;
     },
     "is not an index file"},
};

const std::vector<std::string> kWritingCommands[] = {
    {"repair", "BASE"},
    {"compact", "BASE"},
    {"prune", "BASE", "--job", "5"},
    {"load", "BASE", "/dev/null"},
};

TEST_F(ForeignIndexTest, AFileThatIsNotTheTablesIndexIsRefusedAndLeftAsItWas) {
  verify_at_end_ = false;  // base_ keeps the foreign file
  int n = 0;
  for (const ForeignCase& c : kForeign) {
    if (c.needs_root && ::geteuid() != 0) continue;
    for (const std::vector<std::string>& command : kWritingCommands) {
      SCOPED_TRACE(std::string(c.name) + ": " + command[0]);
      MakeCatalogue("cat" + std::to_string(n++));
      const bool failed_before = HasFailure();
      const std::string guarded = c.plant(*this, File(".idx"));
      if (!failed_before && HasFailure()) return;  // the set-up itself failed
      const std::string before = Fingerprint(guarded);
      struct stat link_before {};
      ASSERT_EQ(::lstat(File(".idx").c_str(), &link_before), 0);

      const RunResult r = Drcat(WithBase(command, base_));
      EXPECT_NE(r.code, kExitOk) << r.out << r.err;
      EXPECT_EQ(Fingerprint(guarded), before) << r.err;
      struct stat link_after {};
      ASSERT_EQ(::lstat(File(".idx").c_str(), &link_after), 0);
      EXPECT_EQ(link_after.st_ino, link_before.st_ino) << "the name was replaced";
      if (command[0] == "prune") continue;  // its open names no cause yet
      // One line says what is wrong with which file.
      int saying = 0;
      for (const std::string& line : Lines(r.err)) {
        if (line.find(c.says) != std::string::npos && line.find(File(c.ext)) != std::string::npos)
          ++saying;
      }
      EXPECT_EQ(saying, 1) << r.err;
    }
  }
}

// Root's reading commands follow no link of another owner either: through
// one a user could have root print or copy out a file the user may not
// read.
TEST_F(ForeignIndexTest, ARootReadingCommandFollowsNoLinkOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  verify_at_end_ = false;
  const std::vector<std::string> reading[] = {
      {"dump", "BASE"}, {"verify", "BASE"}, {"info", "BASE"}, {"backup", "BASE", "COPY"}};
  int n = 0;
  for (const ForeignCase& c : kForeign) {
    if (!c.needs_root) continue;
    for (const std::vector<std::string>& command : reading) {
      SCOPED_TRACE(std::string(c.name) + ": " + command[0]);
      MakeCatalogue("rcat" + std::to_string(n++));
      const std::string guarded = c.plant(*this, File(".idx"));
      const std::string before = Fingerprint(guarded);
      std::vector<std::string> args = WithBase(command, base_);
      for (std::string& a : args) {
        if (a == "COPY") a = base_ + "-copy";
      }
      const RunResult r = Drcat(args);
      EXPECT_NE(r.code, kExitOk) << r.out << r.err;
      EXPECT_EQ(Fingerprint(guarded), before) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
}

struct OursCase {
  const char* name;
  // Damages cat.idx; may return a path (another name of the old file, or a
  // link's target) that must keep its bytes.
  std::function<std::string(ForeignIndexTest&, const std::string& idx)> damage;
};

const OursCase kOurs[] = {
    {"a damaged index of ours",
     [](ForeignIndexTest&, const std::string& idx) {
       isam::testing::FlipBytes(idx, 200, 4);
       return std::string();
     }},
    {"an index whose magic is damaged, its pairing id intact",
     [](ForeignIndexTest&, const std::string& idx) {
       isam::testing::FlipBytes(idx, 0, 8);
       return std::string();
     }},
    {"an empty index file",
     [](ForeignIndexTest&, const std::string& idx) {
       EXPECT_EQ(::truncate(idx.c_str(), 0), 0);
       return std::string();
     }},
    // The rebuild replaces the name: the other name keeps the old bytes.
    {"a damaged index of ours with a second name",
     [](ForeignIndexTest& t, const std::string& idx) {
       isam::testing::FlipBytes(idx, 200, 4);
       std::string other = t.dir_.File("second-name.idx");
       EXPECT_EQ(::link(idx.c_str(), other.c_str()), 0);
       return other;
     }},
    // A damaged index reached through a link: the link is replaced by the
    // rebuilt file, never written through.
    {"a damaged index of ours behind a link",
     [](ForeignIndexTest& t, const std::string& idx) {
       std::string moved = t.dir_.File("moved.idx");
       EXPECT_EQ(::rename(idx.c_str(), moved.c_str()), 0);
       isam::testing::FlipBytes(moved, 200, 4);
       EXPECT_EQ(::symlink(moved.c_str(), idx.c_str()), 0);
       return moved;
     }},
};

TEST_F(ForeignIndexTest, AnIndexOfOursDamagedOrEmptyIsStillRebuilt) {
  const std::string records = Drcat({"dump", base_, "--json"}).out;
  int n = 0;
  for (const OursCase& c : kOurs) {
    SCOPED_TRACE(c.name);
    MakeCatalogue("ours" + std::to_string(n++));
    const std::string kept = c.damage(*this, File(".idx"));
    const std::string before = kept.empty() ? "" : Fingerprint(kept);
    const RunResult r = Drcat({"repair", base_});
    EXPECT_EQ(r.code, kExitOk) << r.out << r.err;
    EXPECT_EQ(Drcat({"verify", base_}).code, kExitOk);
    EXPECT_EQ(Drcat({"dump", base_, "--json"}).out, records);
    struct stat st {};
    ASSERT_EQ(::lstat(File(".idx").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    if (!kept.empty()) {
      EXPECT_EQ(Fingerprint(kept), before);
    }
    ExpectNoLeftover();
  }
}

}  // namespace
}  // namespace drcat::testing
