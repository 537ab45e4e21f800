// drcat repair on damaged catalogues: a bad slot costs its record, not its
// table; a data file that lost acknowledged slots is never declared sound;
// a damaged or missing index file is rebuilt.  And verify counts a damaged
// index file as a finding.
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

class RepairTest : public CatalogueTest {
 protected:
  // Records of one table in the dump, one JSON line each.
  size_t Dumped(const char* table) {
    const RunResult r = Drcat({"dump", base_, "--table", table, "--json"});
    EXPECT_EQ(r.code, kExitOk) << r.err;
    return Lines(r.out).size();
  }
};

// One flipped byte in the image of the chunk map's first slot (afile 1,
// chunk 7): repair keeps the other four records, names the slot, and says
// where its bytes stay; compaction then drops them and verify is clean.
TEST_F(RepairTest, RepairSalvagesPastABadSlot) {
  isam::testing::FlipBytes(File(".dat"), 8192 + 24 + 20);
  const RunResult repair = Drcat({"repair", base_});
  EXPECT_EQ(repair.code, kExitNegative) << repair.out << repair.err;
  EXPECT_NE(repair.out.find("chunkmap: " + File(".dat") + " @ 0: slot 0 claims record 1: "),
            std::string::npos)
      << repair.out;
  EXPECT_NE(repair.out.find("chunkmap: index rebuilt, 4 records kept, 1 slot(s) left out (kept "
                            "in the data file until drcat compact)"),
            std::string::npos)
      << repair.out;
  EXPECT_NE(repair.out.find("metadata: index rebuilt, 4 records kept\n"), std::string::npos)
      << repair.out;

  // Every later open trusts the salvaged index, which holds the rest.
  const RunResult info = Drcat({"info", base_, "--json"});
  ASSERT_EQ(info.code, kExitOk) << info.err;
  EXPECT_NE(info.out.find("\"table\":\"chunkmap\",\"records\":4,"), std::string::npos) << info.out;
  EXPECT_EQ(Dumped("chunkmap"), 4u);
  EXPECT_EQ(Drcat({"query", base_, "chunks", "--afile", "2"}).code, kExitOk);
  // The bad slot is still in the data file, and verify shows it.
  const RunResult verify = Drcat({"verify", base_});
  EXPECT_EQ(verify.code, kExitNegative) << verify.out;
  EXPECT_NE(verify.out.find("chunkmap: " + File(".dat") + " @ 0: slot 0: "), std::string::npos)
      << verify.out;
  EXPECT_EQ(verify.out.find(File(".idx")), std::string::npos) << verify.out;

  const RunResult compact = Drcat({"compact", base_});
  EXPECT_EQ(compact.code, kExitOk) << compact.out << compact.err;
  const RunResult clean = Drcat({"verify", base_});
  EXPECT_EQ(clean.code, kExitOk) << clean.out;
  EXPECT_EQ(Dumped("chunkmap"), 4u);
  EXPECT_EQ(Drcat({"repair", base_}).code, kExitOk);
}

// A killed writer left the metadata index not clean, and a slot of the
// metadata data file is bad: every open must rebuild, and a strict rebuild
// stops at the slot.  Other commands refuse the table; repair opens it,
// salvages, and the rest is served again.
TEST_F(RepairTest, RepairOpensATableThatNeedsARebuildPastABadSlot) {
  LeaveUncleanCatalogue();
  isam::testing::FlipBytes(File(".mdb"), 8192 + 24 + 20);  // afile 1's only image
  verify_at_end_ = false;  // the repair leaves the damaged slot in the data file
  EXPECT_EQ(Drcat({"query", base_, "afile", "--id", "2"}).code, kExitOpenFailed);
  const RunResult repair = Drcat({"repair", base_});
  EXPECT_EQ(repair.code, kExitNegative) << repair.out << repair.err;
  EXPECT_NE(repair.out.find("metadata: " + File(".mdb") + " @ 0: slot 0 claims record 1: "),
            std::string::npos)
      << repair.out;
  EXPECT_NE(repair.out.find("metadata: index rebuilt, 4 records kept, 1 slot(s) left out"),
            std::string::npos)
      << repair.out;
  EXPECT_EQ(Drcat({"query", base_, "afile", "--id", "77"}).code, kExitOk);
  EXPECT_EQ(Drcat({"query", base_, "afile", "--id", "1"}).code, kExitNegative);
  EXPECT_EQ(Dumped("metadata"), 4u);
}

// The chunk map's data file cut inside its header area: the header copy
// left counts no slots, but the index was closed clean over five.  info and
// repair say the table cannot be opened, neither touches its files, and
// verify still reports it.
TEST_F(RepairTest, ADataFileCutInsideItsHeaderIsNeverDeclaredSound) {
  ASSERT_EQ(::truncate(File(".dat").c_str(), 4096), 0);
  verify_at_end_ = false;  // the chunk map stays damaged: no repair can mend it
  // Repair rewrites the other tables' indexes; the chunk map's two files
  // stay as they are.
  auto chunk_files = [this] {
    auto files = Snapshot();
    return std::make_pair(files[".dat"], files[".idx"]);
  };
  const auto cut = chunk_files();
  const std::string corrupt = isam_status_text(ISAM_CORRUPT);
  for (const char* command : {"info", "repair", "verify"}) {
    SCOPED_TRACE(command);
    const RunResult r = Drcat({command, base_});
    EXPECT_NE(r.code, kExitOk) << r.out << r.err;
    if (std::string(command) != "verify") {
      EXPECT_EQ(r.code, kExitOpenFailed) << r.out << r.err;
      EXPECT_NE(r.err.find("table chunkmap"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(corrupt), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.out.find("chunkmap: ok"), std::string::npos) << r.out;
    EXPECT_TRUE(chunk_files() == cut);
  }
}

// An index file overwritten with random bytes but for its pairing id (so
// still this table's index; without it, see foreign_index_test), or cut to
// 100 bytes: verify
// rebuilds it in memory for the check but reports the damage; repair then
// rebuilds the file.
TEST_F(RepairTest, VerifyReportsADamagedIndexFileAndRepairRebuildsIt) {
  const std::string records = Drcat({"dump", base_, "--json"}).out;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  };
  const Case cases[] = {
      {"random bytes",
       [](const std::string& path) {
         std::ifstream in(path, std::ios::binary | std::ios::ate);
         const auto size = static_cast<size_t>(in.tellg());
         std::mt19937 rng(7);
         std::string bytes(size, '\0');
         in.seekg(0);
         in.read(bytes.data(), static_cast<std::streamsize>(size));
         for (size_t i = 0; i < size; ++i) {
           if (i < 16 || i >= 32) bytes[i] = static_cast<char>(rng());
         }
         std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
       }},
      {"cut to 100 bytes",
       [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 100), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(File(".odx"));
    const auto damaged = Snapshot();
    const RunResult verify = Drcat({"verify", base_});
    EXPECT_EQ(verify.code, kExitNegative) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("oml: " + File(".odx") + " @ 0: index file damaged: "),
              std::string::npos)
        << verify.out;
    EXPECT_NE(verify.out.find("rebuilt in memory for this check"), std::string::npos) << verify.out;
    EXPECT_EQ(verify.out.find("oml: note:"), std::string::npos) << verify.out;
    const RunResult info = Drcat({"info", base_, "--json"});
    EXPECT_NE(info.out.find(R"("table":"oml")"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find(R"("index_damaged":true)"), std::string::npos) << info.out;
    EXPECT_TRUE(Snapshot() == damaged);

    const RunResult repair = Drcat({"repair", base_});
    EXPECT_EQ(repair.code, kExitOk) << repair.out << repair.err;
    EXPECT_EQ(Drcat({"verify", base_}).code, kExitOk);
    EXPECT_EQ(Drcat({"dump", base_, "--json"}).out, records);
  }
}

TEST_F(RepairTest, RepairRecreatesAMissingIndexFile) {
  const std::string records = Drcat({"dump", base_, "--json"}).out;
  ASSERT_EQ(::chmod(File(".mdb").c_str(), 0604), 0);
  ASSERT_EQ(::unlink(File(".mdx").c_str()), 0);
  EXPECT_EQ(Drcat({"verify", base_}).code, kExitOpenFailed);
  const RunResult repair = Drcat({"repair", base_});
  EXPECT_EQ(repair.code, kExitOk) << repair.out << repair.err;
  struct stat st {};
  ASSERT_EQ(::stat(File(".mdx").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(Drcat({"verify", base_}).code, kExitOk);
  EXPECT_EQ(Drcat({"dump", base_, "--json"}).out, records);
}

}  // namespace
}  // namespace drcat::testing
