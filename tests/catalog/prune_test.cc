// DeleteAFile, DeleteJob and PruneChunkInfo: exactly the records of the
// afiles deleted go (checked against a dump of all three tables taken
// before), and every afile left answers every chunk query as before; the
// dry run of Prune names exactly what the deletion then takes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "catalog/catalog_fixture.h"
#include "drcatalog_maintenance.h"

namespace drcatalog::testing {
namespace {

constexpr uint64_t kJobA = 0x100000002ull;  // high half 1, low half 2
constexpr uint64_t kJobB = 200;

// Every record of one table, as bytes.
using Dump = std::multiset<std::string>;

class PruneTest : public CatalogTest {
 public:
  void SetUp() override {
    CatalogTest::SetUp();
    // afile 1 (job A): chunks (1,1) (1,2) (1,3); its own info record and
    // one stored for it under chunk (1,1).
    AddAFile(1, kJobA, {{1, 1}, {1, 2}, {1, 3}});
    Info(0, 0, 1, 1, "afile 1");
    Info(1, 1, 1, 1, "afile 1 under chunk 1,1");
    // afile 2 (job A): shares chunk (1,2) with afile 1; chunk (2,2) shares
    // the chunk id with it and the group with nothing.
    AddAFile(2, kJobA, {{1, 2}, {2, 2}});
    Info(0, 0, 2, 0, "afile 2");
    // afile 3 (job B): chunk (3,1); afile 4: metadata only; afile 5:
    // chunk map only.
    AddAFile(3, kJobB, {{3, 1}});
    AddAFile(4, kJobB, {});
    AFileChunkMapRec only = ChunkMap(5, 9, 1, 9);
    ASSERT_EQ(db_.AddChunkMapRecord(&only), 0);
    // The chunks' own records, shared by whoever names the chunk.
    for (auto [g, c] : {std::pair{1u, 1u}, {1u, 2u}, {1u, 3u}, {2u, 2u}, {3u, 1u}, {9u, 9u}})
      Info(g, c, 0, 0, ("chunk " + std::to_string(g) + "," + std::to_string(c)).c_str());
    Info(2, 2, 0, 1, "chunk 2,2 seq 1");
  }

  // The catalogue of SetUp, made again from nothing.
  void Fresh() {
    db_.Done();
    for (const auto& ext : kExtensions) std::remove((base_ + ext).c_str());
    SetUp();
  }

  void AddAFile(uint32_t id, uint64_t job,
                const std::vector<std::pair<uint32_t, uint32_t>>& chunks) {
    AFileMetaDataRec meta = Meta(id, "afile", 7, job);
    ASSERT_EQ(db_.AddAFileMetaData(&meta), 0);
    uint32_t seq = 0;
    for (auto [g, c] : chunks) {
      AFileChunkMapRec r = ChunkMap(id, c, ++seq, g);
      ASSERT_EQ(db_.AddChunkMapRecord(&r), 0);
    }
  }
  void Info(uint32_t g, uint32_t c, uint32_t afile, uint32_t seq, const char* name) {
    ChunkInfoRec r = ChunkInfo(g, c, afile, seq, name, "detail", g * 100 + c);
    ASSERT_EQ(db_.AddChunkData(&r), 0);
  }

  template <typename Rec>
  Dump DumpOf(ifil* table) {
    Dump out;
    Rec r;
    bool found = false;
    for (int st = db_.GetFirstDBRecord(table, &r, found); st == 0 && found;
         st = db_.GetNextDBRecord(table, &r, found))
      out.insert(std::string(reinterpret_cast<const char*>(&r), sizeof r));
    return out;
  }
  struct Tables {
    Dump meta, map, info;
    bool operator==(const Tables&) const = default;
  };
  Tables All() {
    return {DumpOf<AFileMetaDataRec>(&AFileMetaData), DumpOf<AFileChunkMapRec>(&AFileChunkMap),
            DumpOf<ChunkInfoRec>(&Chunks)};
  }
  // `t` without the records that `gone` picks out.
  static Tables Without(Tables t, const std::function<bool(const AFileMetaDataRec&)>& meta,
                        const std::function<bool(const AFileChunkMapRec&)>& map,
                        const std::function<bool(const ChunkInfoRec&)>& info) {
    auto drop = [](Dump& d, auto pred, auto rec) {
      for (auto it = d.begin(); it != d.end();) {
        std::memcpy(&rec, it->data(), sizeof rec);
        it = pred(rec) ? d.erase(it) : std::next(it);
      }
    };
    drop(t.meta, meta, AFileMetaDataRec{});
    drop(t.map, map, AFileChunkMapRec{});
    drop(t.info, info, ChunkInfoRec{});
    return t;
  }
  // Without afile `id`'s records, as DeleteAFile takes them.
  static Tables WithoutAFile(const Tables& t, uint32_t id) {
    std::set<std::pair<uint32_t, uint32_t>> pairs;
    for (const std::string& b : t.map) {
      AFileChunkMapRec r;
      std::memcpy(&r, b.data(), sizeof r);
      if (r.afileId == id) pairs.insert({r.chunkGroupId, r.chunkId});
    }
    return Without(
        t, [id](const AFileMetaDataRec& r) { return r.afileId == id; },
        [id](const AFileChunkMapRec& r) { return r.afileId == id; },
        [id, pairs](const ChunkInfoRec& r) {
          return r.afileId == id && ((r.chunkGroupId == 0 && r.chunkId == 0) ||
                                     pairs.count({r.chunkGroupId, r.chunkId}) != 0);
        });
  }

  // What the chunk queries answer for an afile.
  std::string Answers(uint32_t id) {
    std::ostringstream out;
    std::list<AFileChunkMapRec> chunks;
    out << "restore " << db_.GetChunksToRestore(id, &chunks);
    for (const AFileChunkMapRec& c : chunks) {
      ChunkInfoRec info;
      std::memset(&info, 0, sizeof info);
      const int st = db_.GetChunkData(&info, c.chunkId, c.chunkGroupId, id, c.chunkSeq);
      out << " [" << c.chunkGroupId << "," << c.chunkId << "," << c.chunkSeq << ": " << st << " "
          << info.nameText << "]";
    }
    DrChunkDisplayInfo shown;
    std::memset(&shown, 0, sizeof shown);
    out << "; display " << db_.GetChunkInfoToDisplay(id, shown) << " " << shown.nameText << " "
        << shown.detailValue << " " << shown.isCatalogued;
    out << "; catalogued " << db_.isAFileCatalogged(id);
    return out.str();
  }
  std::vector<std::string> AnswersOf(const std::vector<uint32_t>& ids) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (uint32_t id : ids) out.push_back(Answers(id));
    return out;
  }
};

TEST_F(PruneTest, DeleteAFileTakesExactlyItsRecords) {
  struct Case {
    const char* name;
    std::vector<uint32_t> deletes;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"with chunks and info records", {1}, {0}},
      {"sharing a chunk with another afile", {2}, {0}},
      {"metadata only", {4}, {0}},
      {"chunk map only", {5}, {0}},
      {"twice", {3, 3}, {0, ISAM_NO_RECORD}},
      {"absent", {6}, {ISAM_NO_RECORD}},
      {"one after another", {1, 2, 3, 4, 5}, {0, 0, 0, 0, 0}},
  };
  const std::vector<uint32_t> all = {1, 2, 3, 4, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Tables want = All();
    std::vector<uint32_t> left = all;
    for (size_t i = 0; i < c.deletes.size(); ++i) {
      want = WithoutAFile(want, c.deletes[i]);
      std::erase(left, c.deletes[i]);
    }
    const std::vector<std::string> answers = AnswersOf(left);
    for (size_t i = 0; i < c.deletes.size(); ++i)
      EXPECT_EQ(db_.DeleteAFile(c.deletes[i]), c.statuses[i]) << "delete " << i;
    EXPECT_TRUE(All() == want);
    EXPECT_EQ(AnswersOf(left), answers);
    for (uint32_t id : c.deletes) {
      AFileMetaDataRec meta;
      std::list<AFileChunkMapRec> chunks;
      EXPECT_EQ(db_.GetAFileMetaDataInfo(id, &meta), ISAM_NO_RECORD) << id;
      EXPECT_EQ(db_.GetChunksToRestore(id, &chunks), ISAM_NO_RECORD) << id;
      EXPECT_FALSE(db_.isAFileCatalogged(id)) << id;
    }
    Reopen();
    EXPECT_TRUE(All() == want) << "after a reopen";
  }
}

TEST_F(PruneTest, DeleteJobDeletesEveryAFileOfTheJob) {
  struct Case {
    const char* name;
    uint64_t job;
    int status;
    uint32_t deleted;
    std::vector<uint32_t> gone;
  };
  const Case cases[] = {
      {"two afiles sharing a chunk", kJobA, 0, 2, {1, 2}},
      {"one with chunks, one without", kJobB, 0, 2, {3, 4}},
      {"no afile", 12345, ISAM_NO_RECORD, 0, {}},
      // The job id's halves swapped: another job.
      {"the halves matter", 0x200000001ull, ISAM_NO_RECORD, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Tables want = All();
    std::vector<uint32_t> left = {1, 2, 3, 4, 5};
    for (uint32_t id : c.gone) {
      want = WithoutAFile(want, id);
      std::erase(left, id);
    }
    const std::vector<std::string> answers = AnswersOf(left);
    uint32_t deleted = 99;
    EXPECT_EQ(db_.DeleteJob(c.job, &deleted), c.status);
    EXPECT_EQ(deleted, c.deleted);
    EXPECT_TRUE(All() == want);
    EXPECT_EQ(AnswersOf(left), answers);
    EXPECT_EQ(db_.DeleteJob(c.job, nullptr), ISAM_NO_RECORD) << "nothing left of the job";
  }
}

TEST_F(PruneTest, DeleteJobWithManyAFiles) {
  constexpr uint64_t kBig = 77;
  constexpr uint32_t kAFiles = 300, kChunks = 8;
  for (uint32_t a = 0; a < kAFiles; ++a) {
    const uint32_t id = 1000 + a;
    AFileMetaDataRec meta = Meta(id, "many", 1, kBig);
    ASSERT_EQ(db_.AddAFileMetaData(&meta), 0);
    for (uint32_t c = 1; c <= kChunks; ++c) {
      // Chunk ids overlap from one afile to the next, and with afile 1's.
      AFileChunkMapRec r = ChunkMap(id, a + c, c, 1);
      ASSERT_EQ(db_.AddChunkMapRecord(&r), 0);
    }
    Info(0, 0, id, 1, "big afile");
  }
  const std::vector<std::string> answers = AnswersOf({1, 2, 3, 4, 5});
  uint32_t deleted = 0;
  ASSERT_EQ(db_.DeleteJob(kBig, &deleted), 0);
  EXPECT_EQ(deleted, kAFiles);
  EXPECT_EQ(AnswersOf({1, 2, 3, 4, 5}), answers);
  std::list<uint32_t> ids;
  ASSERT_TRUE(db_.GetAFilesForJob(ids, kBig));
  EXPECT_TRUE(ids.empty());
  uint64_t swept = 0;
  ASSERT_EQ(db_.PruneChunkInfo(&swept), 0);
  EXPECT_EQ(swept, 0u) << "no chunk record was only the big job's";
  EXPECT_EQ(AnswersOf({1, 2, 3, 4, 5}), answers);
}

// The sweep takes the chunks' own records that no chunk map record names
// any more, and the records stored for an afile that is gone; nothing
// that an afile left still reaches.
TEST_F(PruneTest, PruneChunkInfoSweepsWhatNoAFileReaches) {
  struct Case {
    const char* name;
    std::vector<uint32_t> deletes;
    std::vector<std::pair<uint32_t, uint32_t>> swept_pairs;  // chunk records that go
  };
  const Case cases[] = {
      {"nothing deleted", {}, {}},
      {"an afile sharing a chunk", {1}, {{1, 1}, {1, 3}}},
      {"both sharers", {1, 2}, {{1, 1}, {1, 2}, {1, 3}, {2, 2}}},
      {"a chunk map only afile", {5}, {{9, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    // Stored for afile 8, which has neither metadata nor chunk map, under
    // chunk (3,1) that afile 3 names: unreachable, and swept.  The same for
    // afile 3 itself stays.
    Info(3, 1, 8, 1, "for a gone afile");
    Info(3, 1, 3, 1, "for afile 3");
    for (uint32_t id : c.deletes) ASSERT_EQ(db_.DeleteAFile(id), 0);
    std::vector<uint32_t> left = {1, 2, 3, 4, 5};
    for (uint32_t id : c.deletes) std::erase(left, id);
    const std::vector<std::string> answers = AnswersOf(left);
    const auto pairs = c.swept_pairs;
    const Tables before = All();
    const Tables want = Without(
        before, [](const AFileMetaDataRec&) { return false; },
        [](const AFileChunkMapRec&) { return false; },
        [pairs](const ChunkInfoRec& r) {
          if (r.afileId == 8) return true;
          return r.afileId == 0 && std::find(pairs.begin(), pairs.end(),
                                             std::pair{r.chunkGroupId, r.chunkId}) != pairs.end();
        });
    uint64_t swept = 99;
    ASSERT_EQ(db_.PruneChunkInfo(&swept), 0);
    EXPECT_TRUE(All() == want);
    EXPECT_EQ(swept, before.info.size() - want.info.size());
    EXPECT_EQ(AnswersOf(left), answers);
    ASSERT_EQ(db_.PruneChunkInfo(nullptr), 0);
    uint64_t again = 99;
    ASSERT_EQ(db_.PruneChunkInfo(&again), 0);
    EXPECT_EQ(again, 0u) << "a second sweep finds nothing";
  }
}

// The dry run writes nothing, and its plan is what the deletion then takes
// from the same catalogue: the same afiles, and per table as many records
// as the dumps before and after differ by.  The catalogue shares chunk ids
// between afiles and holds two jobs; the sweep runs after deletions that
// leave chunk records behind.
TEST_F(PruneTest, DryRunPlansExactlyWhatTheDeletionTakes) {
  using Target = PruneRequest::Target;
  struct Case {
    const char* name;
    std::vector<uint32_t> deleted_first;  // DeleteAFile before the prune
    Target target;
    uint64_t id;  // the afile or the job
    int status;
  };
  const Case cases[] = {
      {"an afile with chunks and info records", {}, Target::kAFile, 1, 0},
      {"an afile sharing a chunk", {}, Target::kAFile, 2, 0},
      {"metadata only", {}, Target::kAFile, 4, 0},
      {"chunk map only", {}, Target::kAFile, 5, 0},
      {"no such afile", {}, Target::kAFile, 6, ISAM_NO_RECORD},
      {"a job of two afiles sharing a chunk", {}, Target::kJob, kJobA, 0},
      {"a job with an afile without chunks", {}, Target::kJob, kJobB, 0},
      {"a job partly deleted", {1}, Target::kJob, kJobA, 0},
      {"no such job", {}, Target::kJob, 12345, ISAM_NO_RECORD},
      {"the sweep with nothing to take", {}, Target::kChunkInfo, 0, 0},
      {"the sweep after shared chunks lost a sharer", {1, 5}, Target::kChunkInfo, 0, 0},
      {"the sweep after both sharers went", {1, 2, 3}, Target::kChunkInfo, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Info(3, 1, 8, 1, "for afile 8, which has no record");
    for (uint32_t id : c.deleted_first) ASSERT_EQ(db_.DeleteAFile(id), 0);
    PruneRequest request;
    request.target = c.target;
    request.afile = static_cast<uint32_t>(c.id);
    request.job = c.id;
    const Tables before = All();
    PrunePlan plan;
    ASSERT_EQ(Prune(db_, request, &plan), c.status);
    EXPECT_TRUE(All() == before) << "the dry run wrote nothing";

    request.dry_run = false;
    PrunePlan taken;
    ASSERT_EQ(Prune(db_, request, &taken), c.status);
    const Tables after = All();
    EXPECT_EQ(plan.afiles, taken.afiles);
    EXPECT_EQ(plan.metadata_records, before.meta.size() - after.meta.size());
    EXPECT_EQ(plan.chunk_map_records, before.map.size() - after.map.size());
    EXPECT_EQ(plan.chunk_info_records, before.info.size() - after.info.size());
    EXPECT_EQ(plan.metadata_records, taken.metadata_records);
    EXPECT_EQ(plan.chunk_map_records, taken.chunk_map_records);
    EXPECT_EQ(plan.chunk_info_records, taken.chunk_info_records);
    EXPECT_EQ(plan.reclaimable_bytes, taken.reclaimable_bytes);
    // The afiles named are those whose records went, and only theirs.
    Tables want = before;
    for (uint32_t id : plan.afiles) want = WithoutAFile(want, id);
    if (c.target != Target::kChunkInfo) {
      EXPECT_TRUE(after == want);
    }
    EXPECT_EQ(c.status == ISAM_NO_RECORD, after == before);
  }
}

}  // namespace
}  // namespace drcatalog::testing
