// The maintenance header's list of tables and its engine start: the list
// names the files the library creates, in its order, each with the
// definition the library opens it with, so a tool that opens the tables
// one by one through the engine opens what the library opens.
#include <dirent.h>

#include <set>
#include <string>

#include "catalog/catalog_fixture.h"
#include "drcatalog_maintenance.h"

namespace drcatalog::testing {
namespace {

std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(d);
  return names;
}

TEST(TableListTest, NamesTheFilesAndDefinitionsTheLibraryUses) {
  const auto& tables = CatalogueTables();
  const char* const names[] = {"chunkmap", "chunkinfo", "metadata", "oml"};
  const ifil* const definitions[] = {&AFileChunkMap, &Chunks, &AFileMetaData, &OMLData};
  for (size_t i = 0; i < tables.size(); ++i) {
    EXPECT_STREQ(tables[i].name, names[i]);
    EXPECT_EQ(tables[i].definition, definitions[i]) << names[i];
    EXPECT_STREQ(tables[i].data_ext, kCatalogueTableFiles[i].data_ext) << names[i];
    EXPECT_STREQ(tables[i].index_ext, kCatalogueTableFiles[i].index_ext) << names[i];
  }

  // The library creates exactly the listed files, and one OML record.
  isam::testing::TempDir dir;
  const std::string base = dir.File("cat");
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.CreateDb(base));
    OMLDataRec oml = Oml("one");
    ASSERT_EQ(db.AddOMLData(&oml), 0);
    db.Done();
  }
  std::set<std::string> expected;
  for (const auto& t : tables) {
    expected.insert(std::string("cat") + t.data_ext);
    expected.insert(std::string("cat") + t.index_ext);
  }
  EXPECT_EQ(FilesIn(dir.path()), expected);

  // Each listed definition opens its listed files (a definition paired
  // with another table's files fails the engine's check), and the OML
  // entry finds the record the library stored as OML data.
  ASSERT_EQ(StartEngine(), ISAM_OK);
  ASSERT_EQ(StartEngine(), ISAM_OK) << "a second start is harmless";
  std::string path = base;
  for (const auto& t : tables) {
    char* const saved = t.definition->file_name;
    t.definition->file_name = path.data();
    ASSERT_EQ(OPNIFILX(t.definition, t.data_ext, t.index_ext, nullptr), ISAM_OK) << t.name;
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(t.definition->table_number, &info), ISAM_OK) << t.name;
    EXPECT_EQ(info.records, std::string(t.name) == "oml" ? 1u : 0u) << t.name;
    EXPECT_EQ(CLIFIL(t.definition), ISAM_OK) << t.name;
    t.definition->file_name = saved;
  }
  EXPECT_EQ(CLISAM(), ISAM_OK);
}

}  // namespace
}  // namespace drcatalog::testing
