// drcat prune: what it reports (the dry run and the real run report the
// same), what it deletes, its exit statuses, and that the bytes it
// announces are what a compaction then gives back.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

class PruneCommandTest : public CatalogueTest {
 protected:
  struct FileAttributes {
    unsigned mode;
    std::string owner;
    std::string mtime, ctime;  // to the nanosecond
    size_t bytes;              // a hash of the contents
  };
  static size_t Hash(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return std::hash<std::string>{}(bytes.str());
  }
  std::map<std::string, FileAttributes> Attributes() const {
    std::map<std::string, FileAttributes> files;
    for (const char* ext : kExtensions) {
      struct stat st {};
      EXPECT_EQ(::stat(File(ext).c_str(), &st), 0) << ext;
      const auto time = [](const timespec& t) {
        return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec);
      };
      files[ext] = {static_cast<unsigned>(st.st_mode & 07777),
                    std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid), time(st.st_mtim),
                    time(st.st_ctim), Hash(File(ext))};
    }
    return files;
  }
  uint64_t DataBytes() {
    uint64_t sum = 0;
    for (const std::string& line : Lines(Drcat({"info", base_, "--json"}).out))
      sum += nlohmann::json::parse(line)["data_bytes"].get<uint64_t>();
    return sum;
  }
  std::vector<uint32_t> AFiles() {
    std::vector<uint32_t> ids;
    for (const std::string& line : Lines(Drcat({"dump", base_, "--json"}).out)) {
      const auto j = nlohmann::json::parse(line);
      if (j.value("table", "") == "metadata") ids.push_back(j["afileId"].get<uint32_t>());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(PruneCommandTest, ReportsWhatGoesAndDeletesItUnlessADryRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "prune BASE"
    int code;
    std::vector<uint32_t> afiles;
    uint64_t metadata, chunk_map, chunk_info;
    std::vector<uint32_t> left;  // metadata records left after the real run
  };
  const Case cases[] = {
      {"an afile with chunks", {"--afile", "1"}, kExitOk, {1}, 1, 3, 0, {2, 3, 256}},
      {"an afile without chunks", {"--afile", "256"}, kExitOk, {256}, 1, 0, 0, {1, 2, 3}},
      {"no such afile", {"--afile", "999"}, kExitNegative, {}, 0, 0, 0, {1, 2, 3, 256}},
      {"a job", {"--job", "5"}, kExitOk, {1, 2}, 2, 5, 0, {3, 256}},
      {"a job with the high half set", {"--job", "4294967296"}, kExitOk, {3}, 1, 0, 0, {1, 2, 256}},
      {"no such job", {"--job", "77"}, kExitNegative, {}, 0, 0, 0, {1, 2, 3, 256}},
      {"chunk info every chunk of which is named",
       {"--chunk-info"},
       kExitNegative,
       {},
       0,
       0,
       0,
       {1, 2, 3, 256}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeCatalogue(c.name);
    std::vector<std::string> args = {"prune", base_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    const auto before = Snapshot();
    std::vector<std::string> dry = args;
    dry.push_back("--dry-run");
    const RunResult d = Drcat(dry);
    ASSERT_EQ(d.code, c.code) << d.err;
    EXPECT_TRUE(Snapshot() == before) << "a dry run changes nothing";
    const RunResult r = Drcat(args);
    ASSERT_EQ(r.code, c.code) << r.err;
    const auto dj = nlohmann::json::parse(d.out), rj = nlohmann::json::parse(r.out);
    EXPECT_TRUE(dj["dry_run"].get<bool>());
    EXPECT_FALSE(rj["dry_run"].get<bool>());
    for (const char* field : {"afiles", "metadata_records", "chunk_map_records",
                              "chunk_info_records", "reclaimable_bytes"})
      EXPECT_EQ(dj[field], rj[field]) << field << ": the dry run says what the run does";
    EXPECT_EQ(rj["afiles"].get<std::vector<uint32_t>>(), c.afiles);
    EXPECT_EQ(rj["metadata_records"].get<uint64_t>(), c.metadata);
    EXPECT_EQ(rj["chunk_map_records"].get<uint64_t>(), c.chunk_map);
    EXPECT_EQ(rj["chunk_info_records"].get<uint64_t>(), c.chunk_info);
    EXPECT_EQ(AFiles(), c.left);
    if (c.code == kExitNegative) {
      EXPECT_TRUE(Snapshot() == before) << "nothing matched, nothing changed";
    }
  }
}

// An afile deleted, then the sweep of the chunk info it leaves, then the
// compaction: the bytes the prune announced are the bytes it gives back.
TEST_F(PruneCommandTest, AnnouncedBytesAreWhatCompactionGivesBack) {
  const uint64_t start = DataBytes();
  RunResult r = Drcat({"prune", base_, "--afile", "1", "--json"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  uint64_t announced = nlohmann::json::parse(r.out)["reclaimable_bytes"].get<uint64_t>();
  EXPECT_GT(announced, 0u);
  // Afile 1 named chunk (1,3); afile 2 does not, so its info record is
  // swept.  The bytes announced are against the files before the sweep.
  const uint64_t before_sweep = DataBytes();
  r = Drcat({"prune", base_, "--chunk-info", "--json"});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["chunk_info_records"].get<uint64_t>(), 1u);
  const uint64_t announced_now = nlohmann::json::parse(r.out)["reclaimable_bytes"].get<uint64_t>();
  EXPECT_GT(announced_now, announced) << "the first prune's dead slots are still there";
  const std::string info = Drcat({"info", base_}).out;
  EXPECT_NE(info.find("(1 deleted since the last compaction)"), std::string::npos) << info;
  r = Drcat({"compact", base_});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  EXPECT_NE(r.out.find("3 deleted record(s) reclaimed"), std::string::npos) << r.out;
  const uint64_t after = DataBytes();
  EXPECT_EQ(before_sweep - after, announced_now);
  EXPECT_LT(after, start);
  EXPECT_EQ(Drcat({"verify", base_}).code, kExitOk);
}

// A prune changes no file's mode or owner, whatever the umask, and leaves
// the files it does not write untouched to the nanosecond (no chmod moves
// their ctime).  Run by root, the files are another user's, as when root
// prunes a user's catalogue.  On a catalogue nobody may write (0444, pruned
// by that user), the prune fails, says why, and changes nothing at all.
TEST_F(PruneCommandTest, KeepsModesOwnersAndTimes) {
  const bool root = ::geteuid() == 0;
  struct Case {
    mode_t mode;
    int code;
    const char* message;  // on stderr; null: none expected
  };
  const Case cases[] = {
      {0600, kExitOk, nullptr},
      {0444, kExitOpenFailed, "cannot open the catalogue "},
  };
  const mode_t old_mask = ::umask(0);  // the library's pass would make 0666
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    MakeCatalogue("cat" + std::to_string(c.mode));
    if (root) {
      ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
      for (const char* ext : kExtensions)
        ASSERT_EQ(::chown(File(ext).c_str(), kNobody, kNogroup), 0);
    }
    for (const char* ext : kExtensions) ASSERT_EQ(::chmod(File(ext).c_str(), c.mode), 0);
    PauseForTheClock();
    const auto before = Attributes();
    const std::vector<std::string> args = {"prune", base_, "--afile", "2"};
    // Root may write any file: the refusal is the owner's.
    const RunResult r = root && c.mode == 0444 ? DrcatAsNobody(args) : Drcat(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.message != nullptr) {
      EXPECT_NE(r.err.find(c.message + base_ + " for writing: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(isam_status_text(ISAM_ACCESS_DENIED)), std::string::npos) << r.err;
    }
    const auto after = Attributes();
    for (const char* ext : kExtensions) {
      SCOPED_TRACE(ext);
      const FileAttributes &b = before.at(ext), &a = after.at(ext);
      EXPECT_EQ(a.mode, b.mode);
      EXPECT_EQ(a.owner, b.owner);
      // A file whose bytes stayed was not written: its times stay too (a
      // chmod, even to the same mode, would move the ctime).
      if (a.bytes == b.bytes) {
        EXPECT_EQ(a.mtime, b.mtime);
        EXPECT_EQ(a.ctime, b.ctime);
      } else {
        EXPECT_EQ(c.code, kExitOk) << "a failed prune wrote the file";
      }
    }
  }
  ::umask(old_mask);
}

TEST_F(PruneCommandTest, NeedsExactlyOneSelector) {
  const std::vector<std::vector<std::string>> bad = {
      {"prune", "BASE"},
      {"prune", "BASE", "--afile", "1", "--job", "5"},
      {"prune", "BASE", "--job", "5", "--chunk-info"},
      {"prune", "BASE", "--afile", "x"},
      {"prune", "BASE", "--job", "-1"},
      {"prune", "BASE", "--afile", "4294967296"},
  };
  const auto before = Snapshot();
  for (const auto& args : bad) {
    const RunResult r = Drcat(WithBase(args, base_));
    EXPECT_EQ(r.code, kExitUsage) << Joined(args);
  }
  EXPECT_TRUE(Snapshot() == before);
  EXPECT_EQ(Drcat({"prune", dir_.File("missing"), "--afile", "1"}).code, kExitOpenFailed);
}

}  // namespace
}  // namespace drcat::testing
