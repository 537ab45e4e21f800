// drcat verify, repair and compact, and how the tool reports catalogues it
// cannot open.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

class MaintenanceTest : public CatalogueTest {};

TEST_F(MaintenanceTest, VerifyOfACleanCatalogue) {
  const RunResult r = Drcat({"verify", base_});
  EXPECT_EQ(r.code, kExitOk) << r.out << r.err;
  EXPECT_EQ(r.out, "chunkmap: ok\nchunkinfo: ok\nmetadata: ok\noml: ok\n");
}

// Byte surgery on one file: verify must say which table is hurt, and the
// files must stay as damaged as they were.  Data files keep their slots from
// byte 8192 on; index pages are 4096 bytes, page 0 being the header.  An
// index is derived data: one whose header cannot be trusted is rebuilt at
// open for the check, but the file itself is damaged: a finding.  Verify
// carries on past a bad slot, so the keys' entries for it are findings too.
struct Damage {
  const char* ext;
  const char* table;
  long offset;
  size_t length;
  int code;            // verify's exit status
  const char* output;  // a line (start) verify must print
};
const Damage kDamages[] = {
    {".mdb", "metadata", 8192 + 100, 4, kExitNegative,
     "metadata: 11 finding(s)"},  // first record image
    {".dat", "chunkmap", 8192 + 8, 1, kExitNegative, "chunkmap: 5 finding(s)"},
    {".mdx", "metadata", 4096 + 16, 8, kExitNegative, "metadata: "},           // first B+tree page
    {".cdb", "chunkinfo", 0, 4096, kExitNegative, "chunkinfo: 1 finding(s)"},  // header copy A
    // The index header up to its pairing id, which still names this table.
    {".odx", "oml", 0, 16, kExitNegative, "oml: 1 finding(s)"},
};

TEST_F(MaintenanceTest, VerifyReportsDamage) {
  verify_at_end_ = false;  // the last catalogue made is a damaged one
  int n = 0;
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(std::string(d.ext) + " @ " + std::to_string(d.offset));
    MakeCatalogue("damaged" + std::to_string(n++));
    isam::testing::FlipBytes(File(d.ext), d.offset, d.length);
    const auto damaged = Snapshot();
    const RunResult r = Drcat({"verify", base_});
    EXPECT_EQ(r.code, d.code) << r.out << r.err;
    EXPECT_NE(r.out.find(std::string("\n") + d.output), std::string::npos) << r.out;
    if (d.code != kExitOk) {
      // Every finding names the damaged file.
      EXPECT_NE(r.out.find(std::string(d.table) + ": " + File(d.ext) + " @ "), std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find(std::string(d.table) + ": ok"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(Snapshot() == damaged);
  }
}

TEST_F(MaintenanceTest, RepairAfterAKilledWriter) {
  LeaveUncleanCatalogue();
  const RunResult repair = Drcat({"repair", base_});
  EXPECT_EQ(repair.code, kExitOk) << repair.out << repair.err;
  // Repaired and closed cleanly: the next open needs no recovery.
  const RunResult info = Drcat({"info", base_, "--json"});
  ASSERT_EQ(info.code, kExitOk) << info.err;
  for (const std::string& line : Lines(info.out)) {
    const auto j = nlohmann::json::parse(line);
    EXPECT_FALSE(j["recovered"].get<bool>()) << line;
    EXPECT_FALSE(j["index_rebuilt"].get<bool>()) << line;
  }
  EXPECT_EQ(Drcat({"verify", base_}).code, kExitOk);
  EXPECT_EQ(Drcat({"query", base_, "afile", "--id", "77"}).code, kExitOk);
}

TEST_F(MaintenanceTest, RepairRebuildsADamagedIndex) {
  const std::string records = Drcat({"dump", base_, "--json"}).out;
  isam::testing::FlipBytes(File(".mdx"), 4096 + 16, 8);
  ASSERT_NE(Drcat({"verify", base_}).code, kExitOk);
  const RunResult repair = Drcat({"repair", base_});
  EXPECT_EQ(repair.code, kExitOk) << repair.out << repair.err;
  const RunResult verify = Drcat({"verify", base_});
  EXPECT_EQ(verify.code, kExitOk) << verify.out << verify.err;
  EXPECT_EQ(Drcat({"dump", base_, "--json"}).out, records);
}

TEST_F(MaintenanceTest, CompactReclaimsRewritesAndKeepsRecords) {
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.OpenDb(base_));
    for (uint32_t round = 0; round < 20; ++round) {
      AFileMetaDataRec m{};
      ASSERT_EQ(db.GetAFileMetaDataInfo(2u, &m), 0);
      reinterpret_cast<uint8_t*>(&m)[30] = static_cast<uint8_t>(round);  // caller-defined
      ASSERT_EQ(db.UpdateAFileMetaData(&m), 0);
    }
    db.Done();
  }
  const std::string records = Drcat({"dump", base_, "--json"}).out;
  const RunResult r = Drcat({"compact", base_});
  ASSERT_EQ(r.code, kExitOk) << r.err;
  // Four live records; the twenty older images of afile 2 are gone.
  unsigned long slots_before = 0, slots_after = 0;
  const size_t at = r.out.find("metadata: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_EQ(
      std::sscanf(r.out.c_str() + at, "metadata: %lu -> %lu slots", &slots_before, &slots_after), 2)
      << r.out;
  EXPECT_GE(slots_before, 24u);
  EXPECT_EQ(slots_after, 4u);
  EXPECT_EQ(Drcat({"dump", base_, "--json"}).out, records);
  EXPECT_EQ(Drcat({"verify", base_}).code, kExitOk);
}

TEST_F(MaintenanceTest, CatalogueThatCannotBeOpened) {
  const std::string missing = dir_.File("nothing");
  const std::string no_catalogue =
      "drcat: no catalogue at " + missing + " (none of its eight files exists)\n";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"info", missing},
                                             {"verify", missing},
                                             {"dump", missing},
                                             {"repair", missing},
                                             {"compact", missing},
                                             {"query", missing, "jobs"},
                                             {"query", missing, "afile", "--id", "1"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = Drcat(args);
    EXPECT_EQ(r.code, kExitOpenFailed);
    EXPECT_EQ(r.err, no_catalogue) << "one line, not one per table";
  }
}

// Another process has the catalogue open for writing: the commands that
// read run beside it, those that need it to themselves are refused in one
// line naming it, and nothing is touched (beside_host_test has more of the
// read-only commands beside it).
TEST_F(MaintenanceTest, CatalogueHeldByAWriter) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // Only the parent's write end may keep `release` open, so that its
    // close (or its exit, should the test fail early) wakes the child.
    ::close(ready[0]);
    ::close(release[1]);
    CDRDatabase db;
    const char ok = db.Init() && db.OpenDb(base_) ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    char c;
    (void)!::read(release[0], &c, 1);  // until the parent closes its end
    db.Done();
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 1);
  const auto before = Snapshot();
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"info", base_}, {"verify", base_}, {"query", base_, "jobs"}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = Drcat(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  }
  const std::string held = "drcat: " + base_ + ": in use by ";
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"repair", base_}, {"compact", base_}}) {
    SCOPED_TRACE(args[0]);
    const RunResult r = Drcat(args);
    EXPECT_EQ(r.code, kExitOpenFailed) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(held, 0), 0u) << r.err;
  }
  EXPECT_TRUE(Snapshot() == before);
  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ::close(ready[0]);
}

TEST_F(MaintenanceTest, MissingTableIsNamedAndTheOthersStillWork) {
  ASSERT_EQ(::unlink(File(".odb").c_str()), 0);
  ASSERT_EQ(::unlink(File(".odx").c_str()), 0);
  verify_at_end_ = false;  // the OML table is gone
  const RunResult verify = Drcat({"verify", base_});
  EXPECT_EQ(verify.code, kExitOpenFailed);
  EXPECT_NE(verify.err.find("table oml"), std::string::npos) << verify.err;
  EXPECT_NE(verify.out.find("metadata: ok"), std::string::npos) << verify.out;
  const RunResult dump = Drcat({"dump", base_, "--table", "metadata"});
  EXPECT_EQ(dump.code, kExitOk) << dump.err;
  const RunResult query = Drcat({"query", base_, "jobs"});
  EXPECT_EQ(query.code, kExitOpenFailed);
  EXPECT_NE(query.err.find("table oml"), std::string::npos) << query.err;
}

}  // namespace
}  // namespace drcat::testing
