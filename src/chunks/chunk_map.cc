// The chunk map: storing records and handing back an afile's chunks in
// restore order (ascending unsigned chunkId, stable).
#include <algorithm>
#include <cstring>
#include <vector>

#include "drcatalog.h"
#include "isam/engine_calls.h"
#include "isam/key_value.h"
#include "tables/table_keys.h"

namespace {

// The restore buffers are kept between calls up to this many records; an
// afile with more gives its room back afterwards.
constexpr size_t kKeptChunks = 4096;

// The restore buffers of one thread.  Destroyed when the thread ends, or
// for the main thread at exit() before the process's static objects; a
// host's static object may still call GetChunksToRestore from its
// destructor then, so the destructor leaves a flag (trivially destructible,
// so valid until the thread is gone) that makes the calls after it use
// buffers of their own.
struct RestoreBuffers {
  std::vector<AFileChunkMapRec> read;
  std::vector<uint64_t> order;
  ~RestoreBuffers();
};

thread_local bool t_buffers_gone = false;

RestoreBuffers::~RestoreBuffers() { t_buffers_gone = true; }

int ReadInRestoreOrder(RestoreBuffers& buffers, const ifil& table, uint32_t afileId,
                       std::list<AFileChunkMapRec>* chunks);

}  // namespace

bool compare_chunk_ids(AFileChunkMapRec a, AFileChunkMapRec b) { return a.chunkId < b.chunkId; }

int CDRDatabase::AddChunkMapRecord(AFileChunkMapRec* record) {
  return AddData(chunkMapTable, record);
}

// The records come through key 2 in the order the engine keeps equal
// values (the order they were added).  They are read into one buffer and
// ordered through (chunkId, arrival index) pairs: the pairs are all
// distinct, so sorting them is a stable sort of the records by unsigned
// chunkId, without the list merge sort's node chasing and record copies.
// The sorted run is spliced onto the caller's list on every path, after an
// engine error too.
int CDRDatabase::GetChunksToRestore(uint32_t afileId, std::list<AFileChunkMapRec>* chunks) {
  if (chunks == nullptr || chunkMapTable == nullptr) return DR_BAD_ARGUMENT;
  // The buffers keep their room from call to call: a fresh allocation of
  // this size each time would also make malloc consolidate its free lists.
  if (t_buffers_gone) {
    RestoreBuffers own;
    return ReadInRestoreOrder(own, *chunkMapTable, afileId, chunks);
  }
  thread_local RestoreBuffers kept;
  return ReadInRestoreOrder(kept, *chunkMapTable, afileId, chunks);
}

namespace {

int ReadInRestoreOrder(RestoreBuffers& buffers, const ifil& table, uint32_t afileId,
                       std::list<AFileChunkMapRec>* chunks) {
  std::vector<AFileChunkMapRec>& read = buffers.read;
  std::vector<uint64_t>& order = buffers.order;
  read.clear();
  drcatalog::KeyValue<drcatalog::kChunkMapAFileKeyLength> key;
  key.PutU32(0, afileId);
  read.emplace_back();
  int st = drcatalog::engine::ReadFirstInSet(table, drcatalog::kChunkMapAFileKey, key.data(),
                                             &read.back(), drcatalog::kChunkMapAFileSegment);
  while (st == ISAM_OK) {
    read.emplace_back();
    st = drcatalog::engine::ReadNextInSet(table, drcatalog::kChunkMapAFileKey, &read.back());
  }
  read.pop_back();  // the buffer of the read that found nothing
  if (st == ISAM_NO_RECORD && !read.empty()) st = ISAM_OK;

  order.resize(read.size());
  for (size_t i = 0; i < read.size(); ++i) {
    order[i] = (uint64_t{read[i].chunkId} << 32) | static_cast<uint32_t>(i);
  }
  if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());
  std::list<AFileChunkMapRec> run;
  for (uint64_t o : order) run.push_back(read[static_cast<uint32_t>(o)]);
  chunks->splice(chunks->end(), run);
  if (read.capacity() > kKeptChunks) {
    read = {};
    order = {};
  }
  return st;
}

}  // namespace
