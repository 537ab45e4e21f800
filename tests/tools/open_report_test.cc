// An open that fails names the one file that is missing or bad, not both
// files of its table.
#include <string>
#include <vector>

#include "drcat_fixture.h"

namespace drcat::testing {
namespace {

struct TableFile {
  const char* ext;
  const char* table;
  const char* other_ext;  // the table's other file, which is fine
};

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
      EXPECT_EQ(line.rfind(std::string("drcat: cannot open table ") + f.table + ": ", 0), 0u)
          << line;
      EXPECT_NE(line.find(File(f.ext)), std::string::npos) << line;
      EXPECT_EQ(line.find(File(f.other_ext)), std::string::npos) << line;
      EXPECT_NE(line.find(isam_status_text(ISAM_FILE_NOT_FOUND)), std::string::npos) << line;
      EXPECT_NE(line.find("(status 202)"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace drcat::testing
