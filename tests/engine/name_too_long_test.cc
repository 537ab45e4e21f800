// A table named by a path the file system cannot take, a name in it over
// NAME_MAX or the whole over PATH_MAX, is reported as what it is
// (ISAM_NAME_TOO_LONG, naming the file), never as a missing file: for an
// open, a repair open and a create, each of which makes no file.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "isam.h"
#include "support/temp_dir.h"
#include "support/two_key_table.h"

namespace {

using isam::testing::TempDir;
using isam::testing::TwoKeyTable;

struct LongName {
  const char* what;
  std::string (*path)(const std::string& dir);
};

const LongName kNames[] = {
    // The base plus ".dat" is one byte over NAME_MAX.
    {"a name over NAME_MAX",
     [](const std::string& dir) { return dir + "/" + std::string(NAME_MAX - 3, 'n'); }},
    // Short names, PATH_MAX in all.
    {"a path over PATH_MAX",
     [](const std::string& dir) {
       std::string p = dir;
       while (p.size() < PATH_MAX) p += "/d";
       return p;
     }},
};

enum class Call { kOpen, kRepairOpen, kCreate };

TEST(NameTooLongTest, OpenAndCreateSayTheNameIsTooLong) {
  ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  for (const LongName& name : kNames) {
    for (const Call call : {Call::kOpen, Call::kRepairOpen, Call::kCreate}) {
      SCOPED_TRACE(std::string(name.what) + ", call " + std::to_string(static_cast<int>(call)));
      TempDir dir;
      TwoKeyTable table(name.path(dir.path()), 32);
      int16_t status = 0;
      if (call == Call::kCreate) {
        status = table.Create();
      } else {
        if (call == Call::kRepairOpen) table.def.data_mode |= ISAM_MODE_REPAIR;
        status = table.Open();
      }
      EXPECT_EQ(status, ISAM_NAME_TOO_LONG) << isam_last_error();
      EXPECT_NE(std::string(isam_last_error()).find(table.base), std::string::npos)
          << isam_last_error();
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a file was made";
    }
  }
  CLISAM();
}

}  // namespace
