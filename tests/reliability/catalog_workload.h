// The mixed workload the crash harnesses run on a catalogue: adds to all
// four tables, rewrites of old and new records, deletes, refused duplicate
// adds,
// exact lookups, walks, set walks, sync points, closes and reopens of one
// table, and compactions, each checked as it runs.
//
// Choose() picks the next step from the generator; Run() performs it
// through the engine and, when it succeeds, applies it to the model.  The
// crash harnesses log a step before Run() (so that after a crash they know
// the one step that may or may not have landed) and after it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "reliability/catalog_model.h"
#include "reliability/catalog_tables.h"

namespace reliability {

enum class StepKind : uint8_t {
  kAdd,
  kRewrite,
  kDuplicateAdd,
  kLookup,
  kWalk,
  kSetWalk,
  kSync,
  kReopen,
  kCompact,
  kDelete,
};

struct Step {
  StepKind kind = StepKind::kLookup;
  uint8_t table = 0;
  uint32_t number = 0;   // record added, rewritten, deleted or looked up
  uint32_t version = 0;  // of the image written; kDeleted for a delete
  bool changes_data() const {
    return kind == StepKind::kAdd || kind == StepKind::kRewrite || kind == StepKind::kDelete;
  }
};

struct WorkloadOptions {
  // No adds to a table beyond this many records (rewrites go on).
  uint32_t caps[kTables] = {3000, 1000, 250, 1000};
  // Weights of the tables for adds and rewrites.
  uint32_t table_weights[kTables] = {40, 25, 10, 25};
  // Per mille of steps that sync, reopen a table, or compact one.
  uint32_t sync_per_mille = 5;
  uint32_t reopen_per_mille = 3;
  uint32_t compact_per_mille = 1;
  // Percent of the steps on existing records that delete one.
  uint32_t delete_percent = 4;
};

// How the workload writes records: through the engine's ADDREC and RWTREC
// when these are empty, or through the catalogue library's operations.
// Each returns a status; `record` is the whole image.  Deletes go through
// the engine's DELREC (the library deletes whole afiles, not records).
struct Writer {
  std::function<int(int table, void* record)> add;
  std::function<int(int table, void* record)> rewrite;
};

class Workload {
 public:
  // `base` is the catalogue's base path, used by reopens; it must outlive
  // the workload.
  Workload(const Catalog& catalog, CatalogModel* model, char* base, uint64_t seed,
           WorkloadOptions options = {}, Writer writer = {});

  Step Choose();
  // Returns ISAM_OK, or the status of the call that failed.  A read that
  // delivers anything but the expected record sets *wrong (the status is
  // then ISAM_OK).  The model changes only when the step succeeded.
  int16_t Run(const Step& step, std::string* wrong);

 private:
  int PickTable();
  int16_t Walk(const Step& step, std::string* wrong);
  int16_t SetWalk(const Step& step, std::string* wrong);
  bool Expect(int t, const std::string& got, uint32_t number, std::string* wrong, const char* what);

  const Catalog& catalog_;
  CatalogModel* model_;
  char* base_;
  Rng rng_;
  WorkloadOptions options_;
  Writer writer_;
  std::string buf_;
};

}  // namespace reliability
