// CDRDatabase::BackupTo: a copy taken while a host thread keeps adding is
// one cut of the host's writes across the four tables (it holds everything
// acknowledged before the call, and of what came after at most a prefix),
// verifies, and opens as a catalogue that answers queries; anything at a
// target name is refused with nothing touched.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <list>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "catalog_fixture.h"
#include "drcatalog_maintenance.h"

namespace drcatalog::testing {
namespace {

// The chunks of afile id: 1 + id % 4 of them, seq 1..n.
uint32_t ChunksOf(uint32_t id) { return 1 + id % 4; }

std::string NameOf(uint32_t id) { return "afile-" + std::to_string(id); }

// One afile as a restore tool writes it: the chunk info of its first
// chunk, its chunk map, and last the metadata record that marks it
// catalogued.  0, or the first failing status.
int AddAFile(CDRDatabase& db, uint32_t id) {
  ChunkInfoRec info = ChunkInfo(2, id, 0, 1, NameOf(id).c_str(), "detail", id);
  int st = db.AddChunkData(&info);
  for (uint32_t seq = 1; st == 0 && seq <= ChunksOf(id); ++seq) {
    AFileChunkMapRec c = ChunkMap(id, id * 10 + seq, seq, 2);
    st = db.AddChunkMapRecord(&c);
  }
  if (st != 0) return st;
  AFileMetaDataRec m = Meta(id, "", 1, id / 10);
  const std::string name = NameOf(id);
  std::memcpy(m.afileName, name.data(), name.size());
  return db.AddAFileMetaData(&m);
}

// What a copy holds, read back through the library.
struct Contents {
  std::set<uint32_t> afiles;                      // metadata records
  std::map<uint32_t, std::set<uint32_t>> chunks;  // afile -> chunkSeq values
  std::set<uint32_t> infos;                       // chunk ids with an info record
};

Contents Read(CDRDatabase& db) {
  Contents c;
  bool found = false;
  AFileMetaDataRec m;
  for (int st = db.GetFirstAFileMetaDataRecord(&m, found); st == 0 && found;
       st = db.GetNextAFileMetaDataRecord(&m, found))
    c.afiles.insert(m.afileId);
  AFileChunkMapRec r;
  for (int st = db.GetFirstDBRecord(&AFileChunkMap, &r, found); st == 0 && found;
       st = db.GetNextDBRecord(&AFileChunkMap, &r, found))
    c.chunks[r.afileId].insert(r.chunkSeq);
  ChunkInfoRec i;
  for (int st = db.GetFirstDBRecord(&Chunks, &i, found); st == 0 && found;
       st = db.GetNextDBRecord(&Chunks, &i, found))
    c.infos.insert(i.chunkId);
  return c;
}

std::set<std::string> DirectoryEntries(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.insert(n);
  }
  ::closedir(d);
  return names;
}

class BackupTest : public CatalogTest {};

TEST_F(BackupTest, ACopyTakenWhileTheHostAddsIsOneCutOfItsWrites) {
  OMLDataRec oml = Oml("oml-before", 9);
  ASSERT_EQ(db_.AddOMLData(&oml), 0);
  std::atomic<uint32_t> acknowledged{0};
  std::atomic<bool> stop{false};
  std::atomic<int> host_failure{0};
  std::thread host([&] {
    for (uint32_t id = 1; !stop.load(); ++id) {
      const int st = AddAFile(db_, id);
      if (st != 0) {
        host_failure = st;
        return;
      }
      acknowledged = id;
      // A steady pace rather than as fast as it goes, so the catalogue
      // stays small while the backups overlap its writes.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  struct Copy {
    std::string base;
    uint32_t before;  // afiles acknowledged before the call
    uint32_t after;   // and when it returned
    int status;
  };
  std::vector<Copy> copies;
  for (int i = 0; i < 3; ++i) {
    while (acknowledged.load() < 200u * static_cast<uint32_t>(i + 1) && host_failure == 0)
      std::this_thread::yield();
    Copy c{dir_.File("copy" + std::to_string(i)), acknowledged.load(), 0, 0};
    c.status = db_.BackupTo(c.base);
    c.after = acknowledged.load();
    copies.push_back(c);
  }
  stop = true;
  host.join();
  ASSERT_EQ(host_failure.load(), 0) << isam_last_error();
  db_.Done();

  for (const Copy& c : copies) {
    SCOPED_TRACE(c.base);
    ASSERT_EQ(c.status, 0) << isam_last_error();
    for (const char* ext : kExtensions) EXPECT_FALSE(FileExists(c.base + ext + ".backup"));
    ASSERT_TRUE(ExpectCatalogueVerifies(c.base));
    CDRDatabase copy;
    ASSERT_TRUE(copy.Init(c.base)) << isam_last_error();
    const Contents got = Read(copy);
    // The metadata records are afiles 1..m, m at least what was
    // acknowledged before the call and at most the one in flight at its end.
    ASSERT_FALSE(got.afiles.empty());
    const uint32_t m = *got.afiles.rbegin();
    EXPECT_EQ(got.afiles.size(), m) << "a gap among the afiles";
    EXPECT_GE(m, c.before);
    EXPECT_LE(m, c.after + 1);
    // Every afile marked catalogued has all its chunks and its info; of
    // the next one at most a prefix of its writes is there; nothing later.
    for (uint32_t id = 1; id <= m; ++id) {
      EXPECT_TRUE(copy.isAFileCatalogged(id)) << "afile " << id;
      EXPECT_EQ(got.chunks.count(id) != 0 ? got.chunks.at(id).size() : 0, ChunksOf(id))
          << "afile " << id;
      EXPECT_EQ(got.infos.count(id), 1u) << "afile " << id;
    }
    for (const auto& [id, seqs] : got.chunks) {
      if (id <= m) continue;
      EXPECT_EQ(id, m + 1) << "chunks of an afile written after the next one";
      EXPECT_EQ(*seqs.rbegin(), seqs.size()) << "chunks of afile " << id << " are not a prefix";
      EXPECT_EQ(got.infos.count(id), 1u) << "chunks of afile " << id << " before its info";
    }
    for (uint32_t chunk : got.infos) EXPECT_LE(chunk, m + 1);
    // The copy answers the queries a restore makes.
    AFileMetaDataRec meta;
    std::string name = NameOf(c.before);
    ASSERT_EQ(copy.GetAFileMetaDataInfo(name.data(), &meta), 0);
    EXPECT_EQ(meta.afileId, c.before);
    std::list<AFileChunkMapRec> restore;
    ASSERT_EQ(copy.GetChunksToRestore(c.before, &restore), 0);
    EXPECT_EQ(restore.size(), ChunksOf(c.before));
    OMLDataRec o;
    char oml_name[] = "oml-before";
    ASSERT_EQ(copy.GetOMLDataInfo(oml_name, &o), 0);
    EXPECT_EQ(o.callerBytes32[0], 9);
    copy.Done();
  }
  ASSERT_TRUE(db_.Init(base_));  // for the fixture's verify of the source
}

TEST_F(BackupTest, AnythingAtATargetNameIsRefusedWithNothingTouched) {
  const std::string dest = dir_.File("dest");
  const std::string other = dir_.File("other");
  ASSERT_EQ(::symlink(base_.c_str(), other.c_str()), 0);
  struct Case {
    const char* what;
    const char* ext;  // appended to dest
    int (*plant)(const std::string& path, const std::string& other);
  } cases[] = {
      {"a regular file", ".odx",
       [](const std::string& p, const std::string&) {
         FILE* f = std::fopen(p.c_str(), "w");
         return f != nullptr ? std::fclose(f) : -1;
       }},
      {"a dangling symbolic link", ".dat",
       [](const std::string& p, const std::string&) {
         return ::symlink("/nonexistent", p.c_str());
       }},
      {"a symbolic link to a file", ".cdx",
       [](const std::string& p, const std::string& o) { return ::symlink(o.c_str(), p.c_str()); }},
      {"a FIFO", ".mdb",
       [](const std::string& p, const std::string&) { return ::mkfifo(p.c_str(), 0600); }},
      {"a temporary of a killed backup", ".idx.backup",
       [](const std::string& p, const std::string&) { return ::mkdir(p.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string planted = dest + c.ext;
    ASSERT_EQ(c.plant(planted, other), 0);
    const std::set<std::string> before = DirectoryEntries(dir_.path());
    EXPECT_EQ(db_.BackupTo(dest), ISAM_FILE_EXISTS);
    EXPECT_NE(std::string(isam_last_error()).find(planted), std::string::npos) << isam_last_error();
    EXPECT_EQ(DirectoryEntries(dir_.path()), before);
    ASSERT_EQ(
        c.ext == std::string(".idx.backup") ? ::rmdir(planted.c_str()) : ::unlink(planted.c_str()),
        0);
  }
  // Nothing planted: the backup goes through.
  EXPECT_EQ(db_.BackupTo(dest), 0) << isam_last_error();
  EXPECT_EQ(db_.BackupTo(dest), ISAM_FILE_EXISTS);
}

// The copy is as private as the catalogue: each table's two files get the
// read and write bits of its source data file (and are private until then).
TEST_F(BackupTest, TheCopyTakesTheCataloguesPermissionBits) {
  for (int mode : {0600, 0640}) {
    SCOPED_TRACE(mode);
    for (const char* ext : {".dat", ".cdb", ".mdb", ".odb"})
      ASSERT_EQ(::chmod((base_ + ext).c_str(), static_cast<mode_t>(mode)), 0);
    const std::string dest = dir_.File("copy" + std::to_string(mode));
    ASSERT_EQ(db_.BackupTo(dest), 0) << isam_last_error();
    for (const char* ext : kExtensions) EXPECT_EQ(ModeOf(dest + ext), mode) << ext;
  }
}

TEST_F(BackupTest, APathThatCannotNameACatalogueOrNoOpenCatalogueIsABadArgument) {
  const std::set<std::string> before = DirectoryEntries(dir_.path());
  EXPECT_EQ(db_.BackupTo(""), DR_BAD_ARGUMENT);
  EXPECT_EQ(db_.BackupTo(dir_.path() + "/"), DR_BAD_ARGUMENT);
  EXPECT_EQ(db_.BackupTo(std::string("\0x", 2)), DR_BAD_ARGUMENT);
  CDRDatabase other;  // holds nothing
  EXPECT_EQ(other.BackupTo(dir_.File("x")), DR_BAD_ARGUMENT);
  EXPECT_EQ(DirectoryEntries(dir_.path()), before);
  db_.Done();
  EXPECT_EQ(db_.BackupTo(dir_.File("x")), DR_BAD_ARGUMENT);
  EXPECT_EQ(DirectoryEntries(dir_.path()), before);
  ASSERT_TRUE(db_.Init(base_));
}

}  // namespace
}  // namespace drcatalog::testing
