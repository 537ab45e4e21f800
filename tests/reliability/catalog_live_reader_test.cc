// Readers beside a live host, as processes: a host writes the catalogue
// through the library (adds, rewrites, deletes, each afile's metadata
// record last with its catalogued flag) and is killed at random moments
// and restarted; reader processes open the catalogue read-only, walk it,
// refresh and walk again in a loop, and are killed at random as well.
//
// The host's writes follow one fixed schedule, write q (from 1) being the
// q-th entry, and every record carries the q of the write that made it in
// caller-defined bytes.  So a view of the four tables names the last write
// it shows (P, the largest q in it), and it is one prefix of the host's
// order exactly when it holds what the first P writes leave: every record
// with its q, and nothing else (a deletion of an afile is several engine
// writes with no q of its own: one right after P may show in part).  The
// host logs the q it has acknowledged after every write.
//
// Judged after every step: each reader's snapshot is such a prefix, no
// afile is catalogued in it with a chunk missing, P never goes back across
// refreshes and never passes what the host acknowledged; no reader crashes;
// after a host's kill the catalogue holds every acknowledged write (the
// host loses nothing).  With RELIABILITY_LIVE_COMPACT (a percentage of
// the steps, 10 by default), the host compacts its four tables at random steps
// (isam_compact on its open tables, or every other time isam_reclaim, the
// same work in slices): a reader walks each snapshot twice
// and must find it the same through the compaction, and its refresh moves
// it onto the new files.  Also: 100 readers at once, and the host's files
// against those of the same schedule written with no reader beside it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "drcatalog.h"
#include "drcatalog_maintenance.h"
#include "reliability/catalog_model.h"
#include "reliability/harness_report.h"
#include "support/temp_dir.h"

namespace reliability {
namespace {

constexpr uint32_t kChunks = 4;  // chunks of every afile

// One write of the schedule.
struct Op {
  enum Kind : uint8_t { kInfo, kMap, kMeta, kRewrite, kOml, kDelete } kind;
  uint32_t afile;
  uint32_t k;  // chunk (1..kChunks), or the round of an OML record
};

// Round r writes afile r + 1: each chunk's info, then its map record; the
// metadata record, catalogued; a rewrite of the afile two back; an OML
// record.  Every third round from the sixth first deletes the afile six
// back (so a deletion is always followed by a write that shows).
std::vector<Op> Schedule(uint32_t rounds) {
  std::vector<Op> ops;
  for (uint32_t r = 0; r < rounds; ++r) {
    const uint32_t a = r + 1;
    if (r >= 6 && r % 3 == 0) ops.push_back({Op::kDelete, a - 6, 0});
    for (uint32_t k = 1; k <= kChunks; ++k) {
      ops.push_back({Op::kInfo, a, k});
      ops.push_back({Op::kMap, a, k});
    }
    ops.push_back({Op::kMeta, a, 0});
    if (r >= 2) ops.push_back({Op::kRewrite, a - 2, 0});
    ops.push_back({Op::kOml, a, r});
  }
  return ops;
}

// Table index in the library's order, and a record's identity in it.
enum Table { kChunkMap = 0, kChunkInfo = 1, kMetaData = 2, kOml = 3 };
using View = std::array<std::map<uint64_t, uint64_t>, 4>;  // identity -> q

uint64_t ChunkId(uint32_t afile, uint32_t k) { return uint64_t{afile} * 16 + k; }

void PutQ(uint8_t* at, uint64_t q) { std::memcpy(at, &q, sizeof q); }
uint64_t GetQ(const uint8_t* at) {
  uint64_t q;
  std::memcpy(&q, at, sizeof q);
  return q;
}

// What the first p writes leave; *deleting is the afile whose deletion is
// write p + 1 (0 if that is no deletion), *deleted every afile whose
// deletion is among the first p + 1.
View StateAfter(const std::vector<Op>& ops, uint64_t p, uint32_t* deleting,
                std::set<uint64_t>* deleted) {
  View v;
  for (uint64_t i = 0; i < p && i < ops.size(); ++i) {
    const Op& op = ops[i];
    const uint64_t q = i + 1;
    switch (op.kind) {
      case Op::kInfo:
        v[kChunkInfo][ChunkId(op.afile, op.k)] = q;
        break;
      case Op::kMap:
        v[kChunkMap][ChunkId(op.afile, op.k)] = q;
        break;
      case Op::kMeta:
      case Op::kRewrite:
        v[kMetaData][op.afile] = q;
        break;
      case Op::kOml:
        v[kOml][op.k] = q;
        break;
      case Op::kDelete:
        v[kMetaData].erase(op.afile);
        for (uint32_t k = 1; k <= kChunks; ++k) {
          v[kChunkMap].erase(ChunkId(op.afile, k));
          v[kChunkInfo].erase(ChunkId(op.afile, k));
        }
        deleted->insert(op.afile);
        break;
    }
  }
  *deleting = p < ops.size() && ops[p].kind == Op::kDelete ? ops[p].afile : 0;
  if (*deleting != 0) deleted->insert(*deleting);
  return v;
}

// Makes write q of the schedule; 0 or the failing status.
int Apply(CDRDatabase& db, const Op& op, uint64_t q) {
  switch (op.kind) {
    case Op::kInfo: {
      ChunkInfoRec r{};
      r.chunkGroupId = 1;
      r.chunkId = static_cast<uint32_t>(ChunkId(op.afile, op.k));
      std::snprintf(r.nameText, sizeof r.nameText, "chunk %u", r.chunkId);
      PutQ(r.callerBytes144, q);
      return db.AddChunkData(&r);
    }
    case Op::kMap: {
      AFileChunkMapRec r{};
      r.afileId = op.afile;
      r.chunkGroupId = 1;
      r.chunkId = static_cast<uint32_t>(ChunkId(op.afile, op.k));
      r.chunkSeq = op.k;
      PutQ(r.callerBytes20, q);
      return db.AddChunkMapRecord(&r);
    }
    case Op::kMeta: {
      AFileMetaDataRec r{};
      r.afileId = op.afile;
      r.catalogFlag = 1;
      PutQ(r.callerBytes12, q);
      return db.AddAFileMetaData(&r);
    }
    case Op::kRewrite: {
      AFileMetaDataRec r{};
      const int st = db.GetAFileMetaDataInfo(op.afile, &r);
      if (st != 0) return st;
      PutQ(r.callerBytes12, q);
      return db.UpdateAFileMetaData(&r);
    }
    case Op::kOml: {
      OMLDataRec r{};
      std::snprintf(r.omlName, sizeof r.omlName, "round %u", op.k);
      PutQ(r.callerBytes32, q);
      return db.AddOMLData(&r);
    }
    case Op::kDelete: {
      // Again after a kill in the middle of it: what is left goes.
      const int st = db.DeleteAFile(op.afile);
      return st == ISAM_NO_RECORD ? 0 : st;
    }
  }
  return -1;
}

// The four tables as the library's walks deliver them; a walk that fails
// is reported in *why.
View Read(CDRDatabase& db, std::string* why) {
  View v;
  const std::array<ifil*, 4> tables = {&AFileChunkMap, &Chunks, &AFileMetaData, &OMLData};
  std::vector<uint8_t> buf(sizeof(AFileMetaDataRec));
  for (int t = 0; t < 4; ++t) {
    bool found = false;
    int st = db.GetFirstDBRecord(tables[t], buf.data(), found);
    while (st == 0 && found) {
      uint64_t id = 0, q = 0;
      if (t == kChunkMap) {
        AFileChunkMapRec r;
        std::memcpy(&r, buf.data(), sizeof r);
        id = ChunkId(r.afileId, r.chunkSeq);
        q = GetQ(r.callerBytes20);
      } else if (t == kChunkInfo) {
        ChunkInfoRec r;
        std::memcpy(&r, buf.data(), sizeof r);
        id = r.chunkId;
        q = GetQ(r.callerBytes144);
      } else if (t == kMetaData) {
        AFileMetaDataRec r;
        std::memcpy(&r, buf.data(), sizeof r);
        id = r.afileId;
        q = GetQ(r.callerBytes12);
      } else {
        OMLDataRec r;
        std::memcpy(&r, buf.data(), sizeof r);
        unsigned round = 0;
        if (std::sscanf(r.omlName, "round %u", &round) != 1) *why = "an OML record of no round";
        id = round;
        q = GetQ(r.callerBytes32);
      }
      if (!v[t].emplace(id, q).second) *why = "a walk met a record twice";
      st = db.GetNextDBRecord(tables[t], buf.data(), found);
    }
    if (st != 0) *why = "walk of table " + std::to_string(t) + ": status " + std::to_string(st);
  }
  return v;
}

// What the engine tells of the four open tables, for a finding's text.
std::string TablesInfo() {
  std::string all;
  for (ifil* t : {&AFileChunkMap, &Chunks, &AFileMetaData, &OMLData}) {
    isam_table_info info{};
    drcatalog::OpenTableInfo(t, &info);
    all += " [live " + std::to_string(info.live_writer) + " slots " + std::to_string(info.slots) +
           " snap " + std::to_string(info.snapshot_sequence) + " rebuilt " +
           std::to_string(info.index_rebuilt) + " mem " + std::to_string(info.index_in_memory) +
           " rec " + std::to_string(info.records) + "]";
  }
  return all;
}

uint64_t LastWrite(const View& v) {
  uint64_t p = 0;
  for (const auto& table : v)
    for (const auto& [id, q] : table) p = std::max(p, q);
  return p;
}

// LastWrite(view), or the write after it when that is a deletion the view
// shows whole: the last write the view holds.
uint64_t LastHeld(const std::vector<Op>& ops, const View& view) {
  const uint64_t p = LastWrite(view);
  if (p >= ops.size() || ops[p].kind != Op::kDelete) return p;
  const uint32_t a = ops[p].afile;
  if (view[kMetaData].count(a) != 0) return p;
  for (uint32_t k = 1; k <= kChunks; ++k) {
    if (view[kChunkMap].count(ChunkId(a, k)) != 0) return p;
  }
  return p + 1;
}

// Empty when the view is what the first LastWrite(view) writes leave, and
// no afile in it is catalogued with a chunk missing; otherwise what is
// wrong.
std::string Judge(CDRDatabase& db, const std::vector<Op>& ops, const View& view) {
  const uint64_t p = LastWrite(view);
  uint32_t deleting = 0;
  std::set<uint64_t> deleted;
  const View want = StateAfter(ops, p, &deleting, &deleted);
  // Records a deletion may have taken or left: the chunk info of a deleted
  // afile (which the library may keep for other afiles), and anything of
  // the afile whose deletion may be under way.
  const auto of_deleted = [&](int t, uint64_t id) {
    if (t == kChunkInfo) return deleted.count(id / 16) != 0;
    return deleting != 0 &&
           ((t == kMetaData && id == deleting) || (t == kChunkMap && id / 16 == deleting));
  };
  for (int t = 0; t < 4; ++t) {
    for (const auto& [id, q] : want[t]) {
      const auto it = view[t].find(id);
      if (it == view[t].end() && !of_deleted(t, id))
        return "table " + std::to_string(t) + " lacks record " + std::to_string(id) + " of write " +
               std::to_string(q) + " though it shows write " + std::to_string(p);
      if (it != view[t].end() && it->second != q)
        return "table " + std::to_string(t) + " record " + std::to_string(id) + " is of write " +
               std::to_string(it->second) + ", not " + std::to_string(q);
    }
    for (const auto& [id, q] : view[t]) {
      if (want[t].count(id) == 0 && !of_deleted(t, id))
        return "table " + std::to_string(t) + " shows record " + std::to_string(id) +
               " that the first " + std::to_string(p) + " writes do not leave";
    }
  }
  for (const auto& [afile, q] : view[kMetaData]) {
    const auto a = static_cast<uint32_t>(afile);
    if (!db.isAFileCatalogged(a)) {
      if (a != deleting) return "afile " + std::to_string(a) + " is not catalogued";
      continue;
    }
    std::list<AFileChunkMapRec> chunks;
    if (db.GetChunksToRestore(a, &chunks) != 0 || chunks.size() != kChunks)
      return "afile " + std::to_string(a) + " is catalogued with a chunk missing";
  }
  return {};
}

uint64_t ReadAck(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint64_t q = 0;
  in.read(reinterpret_cast<char*>(&q), sizeof q);
  return in.gcount() == sizeof q ? q : 0;
}

// What the parent and its host share (an anonymous shared mapping).
constexpr uint64_t kChurnPasses = 30;
struct Control {
  std::atomic<int> compact{0};  // 1: compact the four tables after this write
  std::atomic<uint64_t> compactions{0};
  std::atomic<int> compacting{0};  // the table the host compacts now, from 1; 0: none
  std::atomic<int> churn{0};       // 1: go on from the idle end to the churn passes
  // The size of the four index files together after each churn pass.
  std::array<std::atomic<uint64_t>, kChurnPasses> index_bytes{};
};

// How a host runs: a compaction after every compact_every-th write (0:
// only when asked); at the end of the schedule idle, or, with churn, wait
// for the parent's word, rewrite every metadata record as it is
// kChurnPasses times over (index pages change, contents stay), noting the
// index files' size after each pass, and close clean.
struct Plan {
  uint64_t compact_every = 0;
  bool churn = false;
};

// Every other time through the host's reclamation (the same copy in
// slices, the index built beside the old one and installed) instead of a
// compaction.
void Compact(Control* control) {
  int n = 0;
  const bool sliced = control->compactions.load() % 2 == 1;
  for (const drcatalog::CatalogueTable& t : drcatalog::CatalogueTables()) {
    control->compacting = ++n;
    const int16_t st = sliced ? isam_reclaim(t.definition->table_number)
                              : isam_compact(t.definition->table_number);
    if (st != ISAM_OK) {
      std::fprintf(stderr, "host: compaction of %s: status %d: %s\n", t.name, st,
                   isam_last_error());
      _exit(7);
    }
  }
  control->compacting = 0;
  control->compactions.fetch_add(1);
}

uint64_t IndexBytes() {
  uint64_t bytes = 0;
  for (const drcatalog::CatalogueTable& t : drcatalog::CatalogueTables()) {
    isam_table_info info{};
    if (isam_get_table_info(t.definition->table_number, &info) != ISAM_OK) _exit(8);
    bytes += info.index_bytes;
  }
  return bytes;
}

// The host: writes from write `from` on, syncing every few writes and
// logging what it acknowledged after each write; then as its plan says.
[[noreturn]] void Host(const std::string& base, const std::string& ack, const std::vector<Op>& ops,
                       uint64_t from, uint64_t seed, Control* control, Plan plan) {
  // The host's own reclamation starts when the clock says (the sync
  // thread's), which would make the runs' files differ; it reclaims here
  // only when the plan compacts (every other time by isam_reclaim).
  if (isam_set_reclaim(0, 0) != ISAM_OK) _exit(2);
  CDRDatabase db;
  if (!db.Init() || !db.OpenDb(base)) _exit(2);
  FILE* log = std::fopen(ack.c_str(), "r+b");
  if (log == nullptr) _exit(3);
  Rng rng(seed);
  for (uint64_t q = from; q <= ops.size(); ++q) {
    if (Apply(db, ops[q - 1], q) != 0) _exit(4);
    if (std::fseek(log, 0, SEEK_SET) != 0 || std::fwrite(&q, sizeof q, 1, log) != 1 ||
        std::fflush(log) != 0)
      _exit(5);
    if (rng.Percent(5) && isam_sync(AFileMetaData.table_number) != ISAM_OK) _exit(6);
    if ((plan.compact_every != 0 && q % plan.compact_every == 0) || control->compact.exchange(0))
      Compact(control);
    // About 5000 writes a second, so that the kills land all over them.
    if (rng.Percent(20)) std::this_thread::sleep_for(std::chrono::microseconds(rng.Below(2000)));
  }
  while (!plan.churn || control->churn.load() == 0) {
    if (control->compact.exchange(0)) Compact(control);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto rounds = static_cast<uint32_t>(ops.back().afile);
  for (uint64_t pass = 0; pass < kChurnPasses; ++pass) {
    for (uint32_t a = 1; a <= rounds; ++a) {
      AFileMetaDataRec r{};
      if (db.GetAFileMetaDataInfo(a, &r) != 0) continue;  // deleted
      if (db.UpdateAFileMetaData(&r) != 0) _exit(9);
    }
    if (isam_sync(AFileMetaData.table_number) != ISAM_OK) _exit(6);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    control->index_bytes[pass] = IndexBytes();
  }
  db.Done();
  _exit(0);
}

// A reader: opens, judges, refreshes and judges again, a few times over,
// until `rounds` opens are done (0: until killed).  A finding goes to fd
// as one line and the exit status is 1; 2 when the open itself failed.
[[noreturn]] void Reader(const std::string& base, const std::string& ack,
                         const std::vector<Op>& ops, int fd, uint64_t rounds) {
  for (uint64_t n = 0; rounds == 0 || n < rounds; ++n) {
    CDRDatabase db;
    if (!db.Init() || !drcatalog::OpenCatalogueReadOnly(db, base)) _exit(2);
    uint64_t last = 0;
    for (int r = 0; r < 3; ++r) {
      if (r > 0 && !drcatalog::RefreshCatalogue(db)) _exit(2);
      std::string why;
      const View view = Read(db, &why);
      // The snapshot stays as it is until the refresh, through the host's
      // compactions and checkpoints meanwhile.
      if (why.empty() && Read(db, &why) != view) why = "a second walk of the snapshot differs";
      const uint64_t acked = ReadAck(ack);
      const uint64_t p = LastHeld(ops, view);
      if (why.empty()) why = Judge(db, ops, view);
      if (why.empty() && p < last) why = "the snapshot went back from " + std::to_string(last);
      // The write in flight may be in a sync point before it is logged.
      if (why.empty() && p > acked + 1)
        why = "write " + std::to_string(p) + " shown, only " + std::to_string(acked) + " acked";
      if (!why.empty()) {
        why = "reader " + std::to_string(getpid()) + ": " + why + " r=" + std::to_string(r) +
              TablesInfo() + "\n";
        (void)!write(fd, why.data(), why.size());
        _exit(1);
      }
      last = p;
    }
    db.Done();
  }
  _exit(0);
}

// A data file's bytes as a run without readers must leave them: the header
// copy in use (the one of the higher generation) with the fields that
// depend on when the host's sync points fell rather than on what it wrote
// blanked (the generation, boot and group fields, the checksum), then every
// byte from the first slot to the end.
std::string DataFileContent(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  constexpr size_t kCopy = 4096;
  if (bytes.size() < 2 * kCopy) return "short file " + path;
  const auto generation = [&](size_t copy) {
    uint64_t g = 0;
    std::memcpy(&g, bytes.data() + copy * kCopy + 40, sizeof g);
    return g;
  };
  std::string header = bytes.substr(generation(1) > generation(0) ? kCopy : 0, kCopy);
  uint32_t schema_length = 0;
  std::memcpy(&schema_length, header.data() + 172, sizeof schema_length);
  header.replace(40, 8, 8, '\0');    // generation
  header.replace(72, 92, 92, '\0');  // boot id, group id, G, members, previous group, its cut
  if (176 + schema_length + 4 <= kCopy) header.replace(176 + schema_length, 4, 4, '\0');  // CRC
  return header + bytes.substr(2 * kCopy);
}

// Every tree of the catalogue at `base` as its walks deliver it: per table
// and key, the records in the key's order.  Two index files give the same
// result exactly when they hold the same keys over the same records, on
// whatever pages.
std::string Trees(const std::string& base) {
  CDRDatabase db;
  if (!db.Init() || !drcatalog::OpenCatalogueReadOnly(db, base)) return "no open of " + base;
  std::string all;
  for (const drcatalog::CatalogueTable& t : drcatalog::CatalogueTables()) {
    const ifil& def = *t.definition;
    std::vector<uint8_t> buf(def.record_length);
    for (int16_t k = 0; k < def.key_count; ++k) {
      const auto key = static_cast<int16_t>(def.table_number + 1 + k);
      all += std::string(t.name) + " key " + std::to_string(k) + ":";
      int16_t st = FRSREC(key, buf.data());
      for (; st == ISAM_OK; st = NXTREC(key, buf.data()))
        all.append(reinterpret_cast<const char*>(buf.data()), buf.size());
      if (st != ISAM_NO_RECORD) all += " walk status " + std::to_string(st);
      all += "\n";
    }
  }
  db.Done();
  return all;
}

class LiveHostHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = dir_.File("cat");
    ack_ = dir_.File("ack");
    std::ofstream(ack_, std::ios::binary).write("\0\0\0\0\0\0\0\0", 8);
    CDRDatabase db;
    ASSERT_TRUE(db.Init());
    ASSERT_TRUE(db.CreateDb(base_));
    db.Done();
    ASSERT_EQ(pipe(findings_), 0);
    ASSERT_EQ(fcntl(findings_[0], F_SETFL, fcntl(findings_[0], F_GETFL) | O_NONBLOCK), 0);
    void* shared =
        mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    control_ = new (shared) Control;
  }
  void TearDown() override {
    for (pid_t pid : readers_) Kill(pid);
    if (host_ > 0) Kill(host_);
    close(findings_[0]);
    close(findings_[1]);
    if (control_ != nullptr) munmap(control_, sizeof(Control));
  }

  static int Kill(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  // A reader the kill found alive; one that had ended by itself (a crash,
  // or a finding) did not wait for it.
  void ExpectKilled(int status) {
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
      ADD_FAILURE() << "reader ended with status " << status << ": " << Findings();
  }

  void StartHost(uint64_t from, uint64_t seed, Plan plan = {}) {
    host_ = fork();
    if (host_ == 0) Host(base_, ack_, ops_, from, seed, control_, plan);
  }
  pid_t StartReader(uint64_t rounds) {
    const pid_t pid = fork();
    if (pid == 0) Reader(base_, ack_, ops_, findings_[1], rounds);
    return pid;
  }
  // Kills a reader chosen by `rng` and starts another in its place.
  void ReplaceAReader(Rng& rng, uint64_t* kills) {
    const size_t victim = rng.Below(static_cast<uint32_t>(readers_.size()));
    ExpectKilled(Kill(readers_[victim]));
    ++*kills;
    readers_[victim] = StartReader(0);
  }
  void KillReaders() {
    for (pid_t pid : readers_) ExpectKilled(Kill(pid));
    readers_.clear();
  }

  // True when a read-only open beside the running host sees it live.
  bool EngineHasLiveReaders() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CDRDatabase db;
    isam_table_info info{};
    const bool live = db.Init() && drcatalog::OpenCatalogueReadOnly(db, base_) &&
                      drcatalog::OpenTableInfo(&AFileMetaData, &info) == ISAM_OK &&
                      info.live_writer != 0;
    db.Done();
    return live;
  }

  // True when a table of the catalogue open here was opened beside a
  // writer (its view is the writer's last sync point, not its whole log).
  static bool OpenedLive() {
    for (ifil* t : {&AFileChunkMap, &Chunks, &AFileMetaData, &OMLData}) {
      isam_table_info info{};
      if (drcatalog::OpenTableInfo(t, &info) == ISAM_OK && info.snapshot_sequence != 0) return true;
    }
    return false;
  }

  // With the host gone: the catalogue is a prefix holding every write the
  // host acknowledged.  Returns where the host goes on from.
  uint64_t CheckAfterHostKill() {
    // Judged on the whole log the host left, that is with no writer.  An
    // open right after the kill has found a writer's lock on all four data
    // files and none a moment later (nothing but the killed host takes
    // it), and a view opened beside a writer is its last sync point, which
    // need not hold its last acknowledged writes (the next host found them
    // there, and stopped on the first as a duplicate).  So an open that
    // comes out live is made again, a few times.
    auto db = std::make_unique<CDRDatabase>();
    bool opened = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
      opened = db->Init() && drcatalog::OpenCatalogueReadOnly(*db, base_);
      if (!opened || !OpenedLive() || attempt == 99) break;
      db->Done();
      db = std::make_unique<CDRDatabase>();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(opened);
    EXPECT_FALSE(OpenedLive()) << "the killed host's lock outlived it by 2 s";
    std::string why;
    const View view = Read(*db, &why);
    if (why.empty()) why = Judge(*db, ops_, view);
    EXPECT_EQ(why, "");
    const uint64_t p = LastHeld(ops_, view);
    const uint64_t acked = ReadAck(ack_);
    EXPECT_GE(p, acked) << "the host lost acknowledged writes (killed while compacting table "
                        << control_->compacting.load() << ", from 1; 0: none):" << TablesInfo();
    control_->compacting = 0;
    db->Done();
    // A write the host made but was killed before logging is in the
    // catalogue: it counts as acknowledged from now on, or a reader that
    // shows it and the next host's write in flight after it would be taken
    // for one ahead of the host.
    if (p > acked) {
      std::ofstream out(ack_, std::ios::binary | std::ios::in | std::ios::out);
      out.write(reinterpret_cast<const char*>(&p), sizeof p);
    }
    // Write p + 1 is made (again, for a deletion cut short) by the next host.
    return p + 1;
  }

  std::string Findings() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(findings_[0], buf, sizeof buf)) > 0;)
      all.append(buf, static_cast<size_t>(n));
    return all;
  }

  isam::testing::TempDir dir_;
  std::string base_, ack_;
  std::vector<Op> ops_;
  int findings_[2] = {-1, -1};
  Control* control_ = nullptr;
  pid_t host_ = -1;
  std::vector<pid_t> readers_;
};

TEST_F(LiveHostHarnessTest, ReadersSeeOnePrefixWhileTheHostIsKilledAndRestarted) {
  const uint64_t steps = CountFromEnv("RELIABILITY_LIVE_STEPS", 20);
  Rng rng(CountFromEnv("RELIABILITY_SEED", 20261219) + 23);
  ops_ = Schedule(static_cast<uint32_t>(60 * steps));
  StartHost(1, rng.Next());
  // Without readers beside a writer the host's kills are still judged.
  const bool live = EngineHasLiveReaders();
  const uint64_t reader_count = live ? CountFromEnv("RELIABILITY_LIVE_READERS", 4) : 0;
  for (uint64_t i = 0; i < reader_count; ++i) readers_.push_back(StartReader(0));
  // The share of steps at which the host compacts, in percent: 10 by
  // default (about two compactions of the four tables in CI's 20 steps);
  // RELIABILITY_LIVE_COMPACT=20 for longer runs, 0 for none.
  const uint64_t compact_percent = CountFromEnv("RELIABILITY_LIVE_COMPACT", 10);
  uint64_t host_kills = 0, reader_kills = 0, compactions_asked = 0;
  for (uint64_t s = 0; s < steps; ++s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng.Below(200)));
    // A reader that ended by itself found something (or crashed).
    for (pid_t& pid : readers_) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        ADD_FAILURE() << "reader ended with status " << status << ": " << Findings();
        pid = StartReader(0);
      }
    }
    if (rng.Below(100) < compact_percent) {
      // Taken by the host after its current write, or at once when idle.
      control_->compact = 1;
      ++compactions_asked;
    } else if (readers_.empty() || rng.Percent(40)) {
      const int status = Kill(host_);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the host ended by itself: " << status;
      ++host_kills;
      StartHost(CheckAfterHostKill(), rng.Next());
    } else {
      ReplaceAReader(rng, &reader_kills);
    }
  }
  KillReaders();
  EXPECT_EQ(Findings(), "");
  Kill(host_);
  host_ = -1;
  CheckAfterHostKill();
  ReportFigures("live-readers", {{"steps", steps},
                                 {"host_kills", host_kills},
                                 {"reader_kills", reader_kills},
                                 {"compactions_asked", compactions_asked},
                                 {"compactions", control_->compactions.load()},
                                 {"writes", ReadAck(ack_)}});
  if (!live && !HasFailure())
    GTEST_SKIP() << "the engine does not yet open a catalogue read-only beside its writer";
}

TEST_F(LiveHostHarnessTest, AHundredReadersAtOnce) {
  ops_ = Schedule(2000);
  StartHost(1, 7);
  if (!EngineHasLiveReaders())
    GTEST_SKIP() << "the engine does not yet open a catalogue read-only beside its writer";
  for (int i = 0; i < 100; ++i) readers_.push_back(StartReader(2));
  int failed = 0;
  for (pid_t pid : readers_) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  readers_.clear();
  EXPECT_EQ(failed, 0) << Findings();
  Kill(host_);
  host_ = -1;
  CheckAfterHostKill();
}

// The same schedule, with its compactions at fixed writes and no host kill
// (so that both runs make the same writes in the same order), written
// first with readers beside the host (opened, walked, refreshed and killed
// at random) and then into a copy of the same new catalogue with none.
// Compared: each data file byte for byte but for the header fields that
// record when sync points fell; each index file as trees (same keys over
// the same records), since the pages kept for readers move where the
// host's later pages go.  And once every reader is gone the host's index
// files stop growing: the host rewrites every metadata record 30 times over
// (each pass changes index pages, so every checkpoint frees and takes
// pages) and their size in the second half of those passes is that after
// the first half.
TEST_F(LiveHostHarnessTest, TheHostsFilesAreThoseOfARunWithoutReaders) {
  const uint64_t steps = CountFromEnv("RELIABILITY_LIVE_STEPS", 20);
  Rng rng(CountFromEnv("RELIABILITY_SEED", 20261219) + 29);
  ops_ = Schedule(static_cast<uint32_t>(10 * steps));
  const uint64_t host_seed = rng.Next();
  const Plan plan{ops_.size() / 3 + 1, true};
  const std::string with = base_, without = dir_.File("plain");
  for (const drcatalog::CatalogueTableFiles& f : drcatalog::kCatalogueTableFiles) {
    for (const char* ext : {f.data_ext, f.index_ext})
      std::filesystem::copy_file(with + ext, without + ext);
  }
  std::array<std::array<uint64_t, kChurnPasses>, 2> index_bytes{};
  uint64_t reader_kills = 0;
  for (int run = 0; run < 2; ++run) {
    base_ = run == 0 ? with : without;
    ack_ = dir_.File(run == 0 ? "ack" : "plain-ack");
    std::ofstream(ack_, std::ios::binary).write("\0\0\0\0\0\0\0\0", 8);
    control_->churn = 0;
    StartHost(1, host_seed, plan);
    if (run == 0) {
      ASSERT_TRUE(EngineHasLiveReaders());
      for (uint64_t i = 0; i < CountFromEnv("RELIABILITY_LIVE_READERS", 4); ++i)
        readers_.push_back(StartReader(0));
    }
    while (ReadAck(ack_) < ops_.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng.Below(200)));
      int status = 0;
      ASSERT_NE(waitpid(host_, &status, WNOHANG), host_) << "the host ended: " << status;
      if (readers_.empty()) continue;
      ReplaceAReader(rng, &reader_kills);
    }
    KillReaders();
    control_->churn = 1;
    int status = 0;
    ASSERT_EQ(waitpid(host_, &status, 0), host_);
    host_ = -1;
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host status " << status;
    for (size_t i = 0; i < kChurnPasses; ++i) index_bytes[run][i] = control_->index_bytes[i];
  }
  EXPECT_EQ(Findings(), "");
  EXPECT_EQ(control_->compactions.load(), 2 * (ops_.size() / plan.compact_every));
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(index_bytes[run][kChurnPasses - 1], index_bytes[run][kChurnPasses / 2 - 1])
        << (run == 0 ? "with" : "without") << " readers, the index files still grow";
  }
  for (const drcatalog::CatalogueTableFiles& f : drcatalog::kCatalogueTableFiles) {
    const std::string a = DataFileContent(with + f.data_ext),
                      b = DataFileContent(without + f.data_ext);
    const size_t n = std::min(a.size(), b.size());
    const auto at =
        std::mismatch(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin()).first -
        a.begin();
    EXPECT_TRUE(a == b) << f.name << ": the data file differs from the run without readers, sizes "
                        << a.size() << " and " << b.size() << ", from byte " << at;
  }
  EXPECT_TRUE(Trees(with) == Trees(without)) << "the index files hold other trees";
  ReportFigures("live-readers-identity",
                {{"writes", ops_.size()},
                 {"reader_kills", reader_kills},
                 {"index_bytes_with_readers", index_bytes[0][kChurnPasses - 1]},
                 {"index_bytes_without", index_bytes[1][kChurnPasses - 1]}});
}

}  // namespace
}  // namespace reliability
