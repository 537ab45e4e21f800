// The chunk map add orders: each adds every record exactly once, the
// clustered one a window of 16 afiles at a time, the spread one every afile
// in turn, each afile's chunks in ascending sequence.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "workload/records.h"
#include "workload/workload.h"

namespace drbench {
namespace {

struct LoadCase {
  AddLoad load;
  uint64_t records;
  uint64_t afiles_apart;  // afiles between two adds in a row, at most
};

TEST(DrbenchWorkload, AddOrdersAddEveryRecordOnceInSequencePerAfile) {
  // Sizes with a last window cut short (1,700 records: 17 afiles) and one
  // of whole windows.
  const LoadCase cases[] = {
      {AddLoad::kClustered, 1700, Workload::kWindow - 1},
      {AddLoad::kClustered, 3200, Workload::kWindow - 1},
      {AddLoad::kSpread, 1700, 16},
      {AddLoad::kSpread, 3200, 31},
  };
  for (const LoadCase& c : cases) {
    WorkloadConfig config;
    config.chunk_map_records = c.records;
    config.load = c.load;
    const Workload w(config);
    SCOPED_TRACE(testing::Message() << "load " << static_cast<int>(c.load) << ", " << c.records);
    EXPECT_EQ(w.load(), c.load);
    std::map<uint32_t, uint32_t> afile_number;
    for (uint32_t a = 0; a < w.afiles_with_chunks(); ++a) afile_number[w.AfileId(a)] = a;
    std::map<uint32_t, uint32_t> last_seq;  // per afile number
    std::set<std::tuple<uint32_t, uint32_t>> seen;
    uint8_t rec[chunkmap::kLength];
    uint64_t widest = 0;
    uint32_t previous = 0;
    for (uint64_t i = 0; i < w.chunk_map_records(); ++i) {
      w.ChunkMapInAddOrder(i, rec);
      uint32_t id, seq;
      std::memcpy(&id, rec + chunkmap::kAfileId, 4);
      std::memcpy(&seq, rec + chunkmap::kChunkSeq, 4);
      ASSERT_EQ(afile_number.count(id), 1u) << i;
      const uint32_t a = afile_number[id];
      ASSERT_TRUE(seen.emplace(a, seq).second) << "added twice: " << i;
      ASSERT_EQ(seq, last_seq[a] + 1) << "afile " << a << " out of sequence at " << i;
      last_seq[a] = seq;
      if (i > 0) widest = std::max<uint64_t>(widest, a > previous ? a - previous : previous - a);
      previous = a;
    }
    EXPECT_EQ(seen.size(), w.chunk_map_records());
    EXPECT_EQ(widest, c.afiles_apart);
  }
}

}  // namespace
}  // namespace drbench
