// The permission pass after the first table of an open or create: 0666
// limited by the umask, on regular files only, never through a symbolic
// link.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

using isam::testing::TempDir;

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

class PermissionTest : public ::testing::TestWithParam<mode_t> {};

TEST_P(PermissionTest, FilesGetTheCreationModeOfTheUmask) {
  const mode_t mask = GetParam();
  const int expected = static_cast<int>(0666 & ~mask);
  UmaskScope scope(mask);
  TempDir dir;
  const std::string base = dir.File("cat");
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.CreateDb(base));
  db.Done();
  for (const char* ext : kExtensions) EXPECT_EQ(ModeOf(base + ext), expected) << ext;

  // An open finds all eight files and sets each of them, whatever it had.
  for (const char* ext : kExtensions) ASSERT_EQ(::chmod((base + ext).c_str(), 0600), 0);
  ASSERT_TRUE(db.Init(base));
  db.Done();
  for (const char* ext : kExtensions) EXPECT_EQ(ModeOf(base + ext), expected) << ext;
}

INSTANTIATE_TEST_SUITE_P(Umasks, PermissionTest, ::testing::Values(0, 022, 077, 027));

// The pass runs after the first table whatever that table's status: a
// create refused over existing files and an open refused by the engine
// both return false and have still set the modes (hosts may rely on it;
// the tools use the read-only open, which has no pass).
TEST(PermissionPassTest, ARefusedCreateOrOpenStillSetsTheModes) {
  UmaskScope scope(022);
  TempDir dir;
  const std::string base = dir.File("cat");
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.CreateDb(base));
  db.Done();
  for (const char* ext : kExtensions) ASSERT_EQ(::chmod((base + ext).c_str(), 0600), 0);
  ASSERT_TRUE(db.Init());
  EXPECT_FALSE(db.CreateDb(base)) << "the files exist";
  db.Done();
  for (const char* ext : kExtensions) EXPECT_EQ(ModeOf(base + ext), 0644) << ext;

  for (const char* ext : kExtensions) ASSERT_EQ(::chmod((base + ext).c_str(), 0600), 0);
  EXPECT_FALSE(db.OpenDb(base)) << "the engine is not started";
  db.Done();
  for (const char* ext : kExtensions) EXPECT_EQ(ModeOf(base + ext), 0644) << ext;
}

// A link planted under a catalogue name: its target keeps its mode, even
// under umask 0 where the pass would make a followed file world-writable.
TEST(PermissionLinkTest, APlantedSymbolicLinkIsNotFollowed) {
  UmaskScope scope(0);
  TempDir dir;
  const std::string base = dir.File("cat");
  const std::string target = dir.File("victim");
  std::ofstream(target) << "not a catalogue";
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), (base + ".mdb").c_str()), 0);

  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  EXPECT_FALSE(db.CreateDb(base)) << "the metadata table cannot be created over the link";
  db.Done();
  EXPECT_EQ(ModeOf(target), 0600);
  EXPECT_EQ(ModeOf(base + ".dat"), 0666);
}

}  // namespace
}  // namespace drcatalog::testing
