// An open that fails names the one file that is missing or bad, not both
// files of its table.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "drcat_fixture.h"
#include "util/crc32c.h"

namespace drcat::testing {
namespace {

// One row per file that can go missing: the message must name `table` and the file with `ext`, and
// must not mention the file with `other_ext`.
struct TableFile {
  const char* ext;
  const char* table;
  const char* other_ext;  // the table's other file, which is fine
};

// Each table has two rows with the extensions swapped, so both of its files take a turn as the
// missing one.
const TableFile kFiles[] = {
    {".dat", "chunkmap", ".idx"},  {".idx", "chunkmap", ".dat"}, {".cdb", "chunkinfo", ".cdx"},
    {".cdx", "chunkinfo", ".cdb"}, {".mdb", "metadata", ".mdx"}, {".mdx", "metadata", ".mdb"},
    {".odb", "oml", ".odx"},       {".odx", "oml", ".odb"},
};

using OpenReportTest = CatalogueTest;

TEST_F(OpenReportTest, AMissingFileIsNamed) {
  verify_at_end_ = false;  // every catalogue made lacks a file
  int n = 0;
  for (const TableFile& f : kFiles) {
    // The unlink below ruins the catalogue, so each row gets a new one: cat0 lacks its .dat, cat1
    // its .idx, and so on.
    MakeCatalogue("cat" + std::to_string(n++));
    ASSERT_EQ(::unlink(File(f.ext).c_str()), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", base_}, {"query", base_, "jobs"}}) {
      SCOPED_TRACE(args[0] + " without " + f.ext);
      const RunResult r = Drcat(args);
      EXPECT_EQ(r.code, kExitOpenFailed);
      const std::vector<std::string> lines = Lines(r.err);
      ASSERT_EQ(lines.size(), 1u) << r.err;
      const std::string& line = lines[0];
      // rfind with position 0 matches only at the start of the line, so this is a prefix test.
      EXPECT_EQ(line.rfind(std::string("drcat: cannot open table ") + f.table + ": ", 0), 0u)
          << line;
      EXPECT_NE(line.find(File(f.ext)), std::string::npos) << line;
      EXPECT_EQ(line.find(File(f.other_ext)), std::string::npos) << line;
      EXPECT_NE(line.find(isam_status_text(ISAM_FILE_NOT_FOUND)), std::string::npos) << line;
      EXPECT_NE(line.find("(status 202)"), std::string::npos) << line;
    }
  }
}

// The chunk map's index as the previous release closed it clean: index
// format 1 (no checkpoint fields, the schema 32 bytes earlier).
void ForgeFormatOneIndex(const std::string& path) {
  std::vector<uint8_t> page(4096);
  {
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(page.data()), 4096);
    ASSERT_EQ(in.gcount(), 4096);
  }
  // The schema moves down by 872 - 840 = 32 bytes; the checksum fills the page's last four bytes,
  // 4092 to 4095.
  constexpr size_t kSchemaV2 = 872, kSchemaV1 = 840, kCrc = 4092;
  uint32_t schema_len = 0;
  std::memcpy(&schema_len, page.data() + 36, 4);
  ASSERT_EQ(page[32], 1) << "closed clean";
  // memmove, because source and destination overlap as soon as the schema is longer than 32 bytes.
  std::memmove(page.data() + kSchemaV1, page.data() + kSchemaV2, schema_len);
  // Clears what the move leaves behind: a schema of 100 bytes now ends at 940, and its old tail
  // would still lie in 940 to 971.
  std::fill(page.begin() + kSchemaV1 + schema_len, page.begin() + kCrc, 0);
  const uint32_t version = 1;
  std::memcpy(page.data() + 8, &version, 4);
  // Computed last, since it covers the first 4092 bytes, the moved schema and the new version
  // number among them.
  const uint32_t crc = isam::crc32c::Mask(isam::crc32c::Value(page.data(), kCrc));
  std::memcpy(page.data() + kCrc, &crc, 4);
  isam::testing::PatchBytes(path, 0, page);
}

TEST_F(OpenReportTest, AnIndexOfTheOlderFormatIsSaidToBeOneNotAnUncleanClose) {
  ForgeFormatOneIndex(File(".idx"));
  // A failed ASSERT in the helper returns from the helper alone, so the test has to stop here
  // itself.
  if (HasFailure()) return;
  const RunResult verify = Drcat({"verify", base_});
  EXPECT_EQ(verify.code, kExitOk) << verify.out << verify.err;
  EXPECT_NE(verify.out.find("chunkmap: note: index of an older format, rebuilt in memory"),
            std::string::npos)
      << verify.out;
  EXPECT_EQ(verify.out.find("not closed cleanly"), std::string::npos) << verify.out;
  // Still the older format after verify, whose rebuild was in memory; repair has to come after
  // both of these checks.
  const RunResult info = Drcat({"info", base_});
  EXPECT_NE(info.out.find("index of an older format"), std::string::npos) << info.out;

  const RunResult repair = Drcat({"repair", base_});
  EXPECT_EQ(repair.code, kExitOk) << repair.out << repair.err;
  EXPECT_NE(repair.out.find("chunkmap: index of an older format, rebuilt\n"), std::string::npos)
      << repair.out;
  EXPECT_EQ(repair.out.find("chunkmap: recovered at open"), std::string::npos) << repair.out;
  // Written back in this format: nothing more to say.
  const RunResult again = Drcat({"verify", base_});
  EXPECT_EQ(again.out.find("chunkmap: note:"), std::string::npos) << again.out;
}

}  // namespace
}  // namespace drcat::testing
