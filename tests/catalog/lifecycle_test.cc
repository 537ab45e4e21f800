// The database object's lifecycle: create, open, the partly-open states,
// Done, the refusal of a second open, removal of the files.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "catalog/catalog_fixture.h"

namespace drcatalog::testing {
namespace {

using isam::testing::TempDir;

int CountFiles(const std::string& base) {
  int n = 0;
  for (const char* ext : kExtensions) n += FileExists(base + ext) ? 1 : 0;
  return n;
}

// A catalogue at base with afile 7 in it, closed again.
void MakeCatalogue(const std::string& base) {
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.CreateDb(base));
  AFileMetaDataRec meta = Meta(7, "seven");
  ASSERT_EQ(db.AddAFileMetaData(&meta), 0);
  OMLDataRec oml = Oml("seven");
  ASSERT_EQ(db.AddOMLData(&oml), 0);
  db.Done();
}

bool HasAFile(CDRDatabase& db, uint32_t id) {
  AFileMetaDataRec out;
  return db.GetAFileMetaDataInfo(id, &out) == 0 && out.afileId == id;
}

TEST(LifecycleTest, CreateCloseOpenDelete) {
  TempDir dir;
  const std::string base = dir.File("cat.db");
  MakeCatalogue(base);
  EXPECT_EQ(CountFiles(base), 8) << "the extension is appended to the whole base path";

  CDRDatabase db;
  ASSERT_TRUE(db.Init(base));
  EXPECT_TRUE(HasAFile(db, 7));
  db.Done();
  db.Done();  // a second Done closes nothing and only stops the engine again
  ASSERT_TRUE(db.Init(base)) << "the same object opens again after Done";
  EXPECT_TRUE(HasAFile(db, 7));
  db.Done();

  EXPECT_EQ(db.DeleteDatabaseFiles(), 0);
  EXPECT_EQ(CountFiles(base), 0);
  EXPECT_EQ(db.DeleteDatabaseFiles(), 0) << "nothing left to remove is no failure";
}

TEST(LifecycleTest, OpenWithoutCatalogueIsPartlyOpenOnTheFirstTableOnly) {
  TempDir dir;
  const std::string base = dir.File("none");
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  EXPECT_FALSE(db.OpenDb(base));
  EXPECT_EQ(CountFiles(base), 0) << "an open creates nothing";
  // The chunk map was tried: its calls reach the engine, which has no such
  // table.  The three others were never tried.
  AFileChunkMapRec chunk = ChunkMap(1, 1, 1);
  EXPECT_EQ(db.AddChunkMapRecord(&chunk), ISAM_NOT_OPEN);
  AFileMetaDataRec meta = Meta(1);
  EXPECT_EQ(db.AddAFileMetaData(&meta), DR_BAD_ARGUMENT);
  ChunkInfoRec info = ChunkInfo(1, 1, 0, 1);
  EXPECT_EQ(db.AddChunkData(&info), DR_BAD_ARGUMENT);
  char name[] = "x";
  OMLDataRec oml;
  EXPECT_EQ(db.GetOMLDataInfo(name, &oml), DR_BAD_ARGUMENT);
  db.Done();
  // Init(path) never creates either.
  EXPECT_FALSE(db.Init(base));
  EXPECT_EQ(CountFiles(base), 0);
  db.Done();
}

TEST(LifecycleTest, OpenWithTheOMLFilesMissingKeepsTheOtherTablesUsable) {
  TempDir dir;
  const std::string base = dir.File("cat");
  MakeCatalogue(base);
  ASSERT_EQ(::unlink((base + ".odb").c_str()), 0);
  ASSERT_EQ(::unlink((base + ".odx").c_str()), 0);

  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  EXPECT_FALSE(db.OpenDb(base));
  EXPECT_TRUE(HasAFile(db, 7));
  AFileChunkMapRec chunk = ChunkMap(7, 1, 1);
  EXPECT_EQ(db.AddChunkMapRecord(&chunk), 0);
  // The OML pointer is set, so the lookup goes to the engine, which
  // answers that the table is not open.
  char name[] = "seven";
  OMLDataRec oml;
  EXPECT_EQ(db.GetOMLDataInfo(name, &oml), ISAM_NOT_OPEN);
  db.Done();

  ASSERT_TRUE(db.Init());
  EXPECT_FALSE(db.OpenDb(base));
  std::list<AFileChunkMapRec> chunks;
  EXPECT_EQ(db.GetChunksToRestore(7, &chunks), 0) << "the chunk map record was stored";
  db.Done();
}

// The engine hands out the lowest free numbers, so after a reopen a table
// whose open failed would still hold the number of the last session, by
// now another table's.  Its calls must find no table there, not the
// metadata table with its far longer records.
TEST(LifecycleTest, ATableThatFailedToOpenNeverReachesAnotherTable) {
  TempDir dir;
  const std::string base = dir.File("cat");
  MakeCatalogue(base);
  {
    CDRDatabase db;  // one full session: the definitions keep its numbers
    ASSERT_TRUE(db.Init(base));
    db.Done();
  }
  ASSERT_EQ(::unlink((base + ".cdb").c_str()), 0);
  ASSERT_EQ(::unlink((base + ".cdx").c_str()), 0);
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  EXPECT_FALSE(db.OpenDb(base));
  EXPECT_TRUE(HasAFile(db, 7)) << "the tables after the failed one opened";
  // Key words that would find afile 7 in the metadata table's key 1.
  ChunkInfoRec info = ChunkInfo(7, 0, 0, 0);
  EXPECT_EQ(db.GetChunkData(&info, 0, 7, 0, 0), ISAM_NOT_OPEN);
  EXPECT_EQ(db.AddChunkData(&info), ISAM_NOT_OPEN);
  bool found = true;
  EXPECT_EQ(db.GetFirstDBRecord(&Chunks, &info, found), ISAM_NOT_OPEN);
  EXPECT_FALSE(found);
  db.Done();
}

TEST(LifecycleTest, CreateOverAnExistingCatalogueFailsAndLosesNothing) {
  TempDir dir;
  const std::string base = dir.File("cat");
  MakeCatalogue(base);
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  EXPECT_FALSE(db.CreateDb(base));
  db.Done();
  ASSERT_TRUE(db.Init(base));
  EXPECT_TRUE(HasAFile(db, 7));
  db.Done();
}

TEST(LifecycleTest, BasePathEndsAtItsFirstNul) {
  TempDir dir;
  const std::string base = dir.File("cat");
  CDRDatabase db;
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.CreateDb(base + std::string("\0junk", 5)));
  db.Done();
  EXPECT_EQ(CountFiles(base), 8);
  ASSERT_TRUE(db.Init());
  ASSERT_TRUE(db.OpenDb(base + std::string("\0.other", 7)));
  db.Done();
  EXPECT_EQ(db.DeleteDatabaseFiles(), 0);
  EXPECT_EQ(CountFiles(base), 0);
}

// A base path that names no catalogue: empty, or a directory (with the
// extensions appended the files would be hidden ones, "dir/.dat" ...).
// Every call refuses it before touching anything; a file already under such
// a name keeps its mode (no permission pass) and nothing is created, in the
// directory or in the current one.
TEST(LifecycleTest, ABasePathThatNamesNoCatalogueIsRefused) {
  TempDir dir;
  TempDir cwd;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  const std::string slash = dir.path() + "/";
  const int fd = ::open((slash + ".mdb").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chmod((slash + ".mdb").c_str(), 0600), 0);

  struct Case {
    const char* what;
    bool (*call)(CDRDatabase&, const std::string&);
  };
  const Case kCases[] = {
      {"CreateDb", [](CDRDatabase& d, const std::string& p) { return d.CreateDb(p); }},
      {"OpenDb", [](CDRDatabase& d, const std::string& p) { return d.OpenDb(p); }},
      {"CreateOpenDb",
       [](CDRDatabase& d, const std::string& p) { return d.CreateOpenDb(p, true); }},
      {"Init(path)", [](CDRDatabase& d, const std::string& p) { return d.Init(p); }},
  };
  int created = 0;
  for (const std::string& path :
       {slash, std::string(), slash + std::string("\0cat", 4), std::string("\0cat", 4)}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + " of \"" + path.c_str() + "\"");
      CDRDatabase db;
      ASSERT_TRUE(db.Init());
      EXPECT_FALSE(c.call(db, path));
      // Nothing was held: another object opens a catalogue at once.
      CDRDatabase other;
      EXPECT_TRUE(other.CreateDb(cwd.File("fine" + std::to_string(++created))));
      other.Done();
      EXPECT_EQ(db.DeleteDatabaseFiles(), 0);
      db.Done();
      EXPECT_EQ(ModeOf(slash + ".mdb"), 0600);
      EXPECT_EQ(CountFiles(slash), 1) << "only the file put there";
      EXPECT_EQ(CountFiles(""), 0) << "nothing in the current directory";
    }
  }
  ASSERT_EQ(::chdir(old_cwd), 0);
}

// Every way to open or create while a catalogue is held, by the same object
// or by another one; each is refused without changing anything.
TEST(LifecycleTest, ASecondOpenIsRefusedWhileACatalogueIsHeld) {
  TempDir dir;
  const std::string first = dir.File("first");
  const std::string second = dir.File("second");
  MakeCatalogue(first);
  MakeCatalogue(second);

  struct Case {
    const char* what;
    bool (*call)(CDRDatabase&, const std::string&);
  };
  const Case kCases[] = {
      {"OpenDb", [](CDRDatabase& d, const std::string& p) { return d.OpenDb(p); }},
      {"CreateDb", [](CDRDatabase& d, const std::string& p) { return d.CreateDb(p + "new"); }},
      {"Init(path)", [](CDRDatabase& d, const std::string& p) { return d.Init(p); }},
      {"CreateOpenDb",
       [](CDRDatabase& d, const std::string& p) { return d.CreateOpenDb(p, true); }},
  };
  for (bool partly : {false, true}) {
    // Declared first so that it dies last: the Done() of any object, its
    // destructor's included, stops the engine under the holder's tables.
    CDRDatabase other;
    CDRDatabase holder;
    ASSERT_TRUE(holder.Init());
    if (partly) {
      ASSERT_FALSE(holder.OpenDb(dir.File("missing")));
    } else {
      ASSERT_TRUE(holder.OpenDb(first));
    }
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(c.what) + (partly ? " while partly open" : " while open"));
      EXPECT_FALSE(c.call(holder, second));
      EXPECT_FALSE(c.call(other, second));
      EXPECT_FALSE(FileExists(second + "new.dat"));
      if (!partly) {
        EXPECT_TRUE(HasAFile(holder, 7)) << "the holder still reaches its catalogue";
      }
      // The refused object never took a path: it has nothing to delete.
      EXPECT_EQ(other.DeleteDatabaseFiles(), 0);
      EXPECT_EQ(CountFiles(second), 8);
    }
    holder.Done();
  }
  // dbPath of the holder stayed the first path through every refusal.
  CDRDatabase holder;
  ASSERT_TRUE(holder.Init(first));
  EXPECT_FALSE(holder.OpenDb(second));
  holder.Done();
  EXPECT_EQ(holder.DeleteDatabaseFiles(), 0);
  EXPECT_EQ(CountFiles(first), 0);
  EXPECT_EQ(CountFiles(second), 8);

  // After the holder's Done another object opens.
  CDRDatabase next;
  ASSERT_TRUE(next.Init(second));
  EXPECT_TRUE(HasAFile(next, 7));
  next.Done();
}

TEST(LifecycleTest, TheDestructorClosesTheCatalogue) {
  TempDir dir;
  const std::string base = dir.File("cat");
  {
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.CreateDb(base));
    AFileMetaDataRec meta = Meta(3);
    ASSERT_EQ(db.AddAFileMetaData(&meta), 0);
  }
  CDRDatabase db;
  ASSERT_TRUE(db.Init(base)) << "the files were closed and their locks released";
  EXPECT_TRUE(HasAFile(db, 3));
  db.Done();
}

// With no base path the eight names would be bare extensions in the
// current directory; nothing is removed.
TEST(LifecycleTest, DeleteWithoutABasePathRemovesNothing) {
  TempDir dir;
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const int fd = ::open(".dat", O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  CDRDatabase db;
  EXPECT_EQ(db.DeleteDatabaseFiles(), 0);
  EXPECT_TRUE(FileExists(".dat"));
  ASSERT_EQ(::chdir(old_cwd), 0);
  db.Done();
}

}  // namespace
}  // namespace drcatalog::testing
