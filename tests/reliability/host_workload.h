// A host's writes to the catalogue's four tables, made the way the
// library makes them: an afile's metadata record is added, its chunk info
// and chunk map records follow (several afiles in flight at once, so their
// records interleave), and when its last chunk is in, its metadata record
// is rewritten with the completion flag set.  OML records are added now
// and then.  Between the writes the host syncs, closes and reopens all
// four tables, and idles.
//
// Every write goes into one list in the order the host made it, across
// all tables, with the Env clock at its acknowledgement: the order whose
// prefixes a recovery may leave.  The completion flag is the version in
// the metadata image's tag (0 as added, 1 once the afile is complete), so
// a judge reads it from any record it finds.
//
// Time passes only through Idle(), which stands for the engine's sync
// thread as well: it moves the fake clock on and wakes the thread
// (Engine::TEST_TakeDueSyncPoints) at every moment a logged write turns one
// sync interval old, so a sync point is never taken later than the thread
// would take it.  `stopped` tells the workload that the machine stopped
// (a fault fired, the power failed): nothing more is done, and a write
// whose call saw it is left unacknowledged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "reliability/catalog_model.h"
#include "reliability/catalog_tables.h"
#include "support/fault_env.h"

namespace reliability {

inline constexpr uint32_t kFlagged = 1;  // metadata version of a complete afile

struct HostOp {
  uint8_t table = 0;
  uint32_t number = 0;
  uint32_t version = 0;       // 0: an add; above: a rewrite to it
  bool acknowledged = false;  // false: in flight when the machine stopped
  uint64_t ack_micros = 0;    // Env clock at the acknowledgement
};

inline constexpr size_t kNoOp = std::numeric_limits<size_t>::max();

struct Afile {
  uint32_t meta = 0;       // its metadata record
  size_t meta_op = 0;      // position of that add in the list
  size_t flag_op = kNoOp;  // position of the rewrite that set the flag
  struct Chunk {
    uint8_t table;
    uint32_t number;
    size_t op;
  };
  std::vector<Chunk> chunks;  // chunk info and chunk map records, as added
  uint32_t planned = 0;       // chunks it will have
  uint32_t added = 0;         // chunks added so far (each: info, then map)
  bool map_next = false;      // the current chunk's info is in, its map not
};

struct HostLog {
  std::vector<HostOp> ops;
  std::vector<Afile> afiles;  // every afile started, in order

  // The state of table t after the first p writes of the list.
  TableModel StateAfter(int t, size_t p) const;
  // Keeps the first p writes, and of the afiles what they left.
  void Truncate(size_t p);
};

class HostWorkload {
 public:
  // `base` is the catalogue's base path (for reopens) and must outlive the
  // workload, as must everything else passed in.
  HostWorkload(const Catalog& catalog, CatalogModel* model, HostLog* log,
               isam::testing::FaultEnv* env, char* base, uint64_t seed,
               std::function<bool()> stopped);

  // One step of the host.  Returns ISAM_OK or the status of the call that
  // failed.  A read that delivers anything but the expected record sets
  // *wrong.  Every write is logged before its call and acknowledged after
  // it; the model follows acknowledged writes.
  int16_t Step(std::string* wrong);
  // Moves the clock on by `micros`, waking the sync thread where it would
  // wake (see above).
  void Idle(uint64_t micros);
  // After a cut: the afiles in flight are given up (the host starts them
  // again), and the model is the log's.
  void Restart();

  uint64_t idle_micros() const { return idle_micros_; }

 private:
  int16_t Write(uint8_t table, uint32_t number, uint32_t version);
  int16_t StartAfile();
  int16_t AddChunk(Afile* a);
  int16_t FinishAfile(Afile* a);

  const Catalog& catalog_;
  CatalogModel* model_;
  HostLog* log_;
  isam::testing::FaultEnv* env_;
  char* base_;
  Rng rng_;
  std::function<bool()> stopped_;
  std::vector<size_t> in_flight_;  // indexes into log_->afiles
  std::deque<uint64_t> due_;       // moments a logged write turns one interval old
  std::string buf_;
  uint64_t idle_micros_ = 0;
};

}  // namespace reliability
