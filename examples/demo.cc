// drcat_demo BASE: creates a catalogue under the base path BASE (its
// directory must exist, no catalogue may be there yet), fills it with a
// few afiles, chunk maps, chunk infos and OML records, queries it through
// CDRDatabase and prints what it finds.  Exit status 0 when every step
// worked, 1 otherwise.
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "drcatalog.h"

namespace {

bool Check(int status, const char* what) {
  if (status == 0) return true;
  std::fprintf(stderr, "drcat_demo: %s: status %d\n", what, status);
  return false;
}

// The job number is stored as two 32-bit halves, which PrintAFile joins again. A name that fills
// afileName is stored without a terminating zero, so readers must bound it by the field size.
AFileMetaDataRec AFile(uint32_t id, const char* name, uint32_t appType, uint64_t job,
                       bool catalogued) {
  AFileMetaDataRec r;
  std::memset(&r, 0, sizeof r);
  r.afileId = id;
  r.appType = appType;
  r.jobIdHigh = static_cast<uint32_t>(job >> 32);
  r.jobIdLow = static_cast<uint32_t>(job);
  r.catalogFlag = catalogued ? 1 : 0;
  std::strncpy(r.afileName, name, sizeof r.afileName);
  return r;
}

// Puts the chunk in group 1, the same group Info uses, so that map records and chunk infos can
// refer to the same chunk.
AFileChunkMapRec Chunk(uint32_t afileId, uint32_t chunkId, uint32_t chunkSeq) {
  AFileChunkMapRec r;
  std::memset(&r, 0, sizeof r);
  r.afileId = afileId;
  r.chunkGroupId = 1;
  r.chunkId = chunkId;
  r.chunkSeq = chunkSeq;
  return r;
}

ChunkInfoRec Info(uint32_t chunkId, uint32_t chunkSeq, const char* name, const char* detail,
                  uint32_t value) {
  ChunkInfoRec r;
  std::memset(&r, 0, sizeof r);
  r.chunkGroupId = 1;
  r.chunkId = chunkId;
  r.chunkSeq = chunkSeq;
  r.detailValue = value;
  // Copying one byte less than the field leaves the last zero from memset in place, so both texts
  // stay terminated even when cut.
  std::strncpy(r.nameText, name, sizeof r.nameText - 1);
  std::strncpy(r.detailText, detail, sizeof r.detailText - 1);
  return r;
}

// Stops at the first record that is refused, leaving the earlier ones stored. Query's lookups use
// the ids, names, types and job numbers set here, so change the two together.
bool Fill(CDRDatabase& db) {
  // High half 7, low half 1: Query looks this job up as the pair 7, 1, while printed as one number
  // it is 30064771073.
  const uint64_t kNightly = (uint64_t{7} << 32) | 1;
  AFileMetaDataRec afiles[] = {
      AFile(1, "etc.tar", 3, kNightly, true), AFile(2, "home.tar", 3, kNightly, true),
      AFile(3, "ETC.TAR", 5, 42, true),  // a newer afile of the same name, another case
  };
  for (AFileMetaDataRec& r : afiles) {
    if (!Check(db.AddAFileMetaData(&r), "add afile")) return false;
  }
  // afile 1 complete in three chunks (stored out of order); afile 2 has a gap.
  AFileChunkMapRec chunks[] = {Chunk(1, 30, 3), Chunk(1, 10, 1), Chunk(1, 20, 2),
                               Chunk(2, 40, 1), Chunk(2, 50, 3), Chunk(3, 60, 1)};
  for (AFileChunkMapRec& r : chunks) {
    if (!Check(db.AddChunkMapRecord(&r), "add chunk map record")) return false;
  }
  // The info for chunk 10 carries the same sequence number as its map record, 1. The one for chunk
  // 40 carries 0 although its map record says 1, so the display of afile 2 has no info with an
  // equal sequence number.
  ChunkInfoRec infos[] = {Info(10, 1, "etc, part 1", "tape A7, file 3", 4096),
                          Info(40, 0, "home, any part", "tape B2, file 1", 8192)};
  for (ChunkInfoRec& r : infos) {
    if (!Check(db.AddChunkData(&r), "add chunk info")) return false;
  }
  OMLDataRec oml;
  std::memset(&oml, 0, sizeof oml);
  std::strcpy(oml.omlName, "library-1");
  std::strcpy(reinterpret_cast<char*>(oml.callerBytes32), "slot 12");
  return Check(db.AddOMLData(&oml), "add OML data");
}

// The precision given to %.*s keeps printf inside afileName when the name fills the field and has
// no terminator.
void PrintAFile(const char* how, const AFileMetaDataRec& r) {
  const uint64_t job = (uint64_t{r.jobIdHigh} << 32) | r.jobIdLow;
  std::printf("%-24s afile %u \"%.*s\" appType %u job %llu\n", how, r.afileId,
              static_cast<int>(strnlen(r.afileName, sizeof r.afileName)), r.afileName, r.appType,
              static_cast<unsigned long long>(job));
}

// Runs each kind of lookup against what Fill stored and prints the answers. Only a failing status
// ends it with false; the values themselves are printed, not compared.
bool Query(CDRDatabase& db) {
  AFileMetaDataRec r;
  if (!Check(db.GetAFileMetaDataInfo(uint32_t{2}, &r), "lookup by id")) return false;
  PrintAFile("by id 2:", r);
  char name[] = "etc.tar";
  if (!Check(db.GetAFileMetaDataInfo(name, &r), "lookup by name")) return false;
  PrintAFile("by name etc.tar:", r);
  char home[] = "home.tar";
  if (!Check(db.GetAFileMetaDataInfo(home, 7, 1, &r), "lookup by job and name")) return false;
  PrintAFile("by job 7:1, home.tar:", r);

  std::vector<uint32_t> ofType;
  if (!Check(db.GetAFilesForAppType(ofType, 3), "afiles of a type")) return false;
  std::printf("afiles of appType 3:");
  for (uint32_t id : ofType) std::printf(" %u", id);
  std::printf("\njobs:");
  for (uint64_t job : db.GetJobList(0u)) std::printf(" %llu", static_cast<unsigned long long>(job));
  std::list<uint32_t> ofJob;
  // This call reports success as true, unlike the status calls around it where 0 is success, so a
  // failure is turned into status -1 for Check to print.
  if (!db.GetAFilesForJob(ofJob, 42)) return Check(-1, "afiles of a job");
  std::printf("\nafiles of job 42:");
  for (uint32_t id : ofJob) std::printf(" %u", id);
  std::printf("\n");

  // Afile 1 has sequence numbers 1, 2 and 3; afile 2 has only 1 and 3. The pair shows the
  // completeness answer for a full afile and for one with a gap.
  for (uint32_t afile : {1u, 2u}) {
    std::list<AFileChunkMapRec> chunks;
    if (!Check(db.GetChunksToRestore(afile, &chunks), "chunks to restore")) return false;
    std::printf("afile %u restore order:", afile);
    for (const AFileChunkMapRec& c : chunks) std::printf(" %u(seq %u)", c.chunkId, c.chunkSeq);
    std::printf("; completely catalogued: %s\n", db.isAFileCatalogged(afile) ? "yes" : "no");
    DrChunkDisplayInfo info;
    std::memset(&info, 0, sizeof info);
    if (!Check(db.GetChunkInfoToDisplay(afile, info), "display")) return false;
    std::printf("  display: \"%s\" / \"%s\" / %u / catalogued %s\n", info.nameText, info.detailText,
                info.detailValue, info.isCatalogued ? "yes" : "no");
  }

  char omlName[] = "library-1";
  OMLDataRec oml;
  if (!Check(db.GetOMLDataInfo(omlName, &oml), "OML by name")) return false;
  std::printf("OML library-1: \"%s\"\n", reinterpret_cast<const char*>(oml.callerBytes32));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: drcat_demo BASE\n");
    return 2;
  }
  CDRDatabase db;
  // CreateDb runs only after Init has succeeded, and Done is called whichever of the two failed.
  if (!db.Init() || !db.CreateDb(argv[1])) {
    std::fprintf(stderr, "drcat_demo: cannot create a catalogue at %s\n", argv[1]);
    db.Done();
    return 1;
  }
  // The result is held back so that Done runs before the reopen and also after a failed Fill. In
  // that failing case the short circuit skips Init and Query, and the last Done follows the first
  // with no Init between them.
  bool ok = Fill(db);
  db.Done();
  // Reopen, so every answer comes from the files.
  ok = ok && db.Init(argv[1]) && Query(db);
  db.Done();
  return ok ? 0 : 1;
}
