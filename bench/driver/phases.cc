/*
 * Drives a backend through timed phases and reports each to the sink, throwing BackendError as
 * soon as a checked answer is wrong. Operations run in batches whose time is measured around the
 * whole loop. The catalogue made by the add phase stays open for the reads and metadata work, is
 * closed, and is then reopened by the later phases in turn. The recovery phases let a child
 * process do the adding and be killed, then time the open in the parent. The bulk-load recovery
 * runs alone, each time on a catalogue of its own.
 */
#include "driver/phases.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "driver/killed_child.h"
#include "driver/process_stats.h"

namespace drbench {
namespace {

constexpr uint64_t kBatch = 10000;

void Expect(bool ok, const std::string& what) {
  if (!ok) throw BackendError("wrong answer: " + what);
}

// Runs op(i) for i in [0, n) in batches, returns the seconds taken.
double Batched(Backend& b, uint64_t n, bool writes, const std::function<void(uint64_t)>& op) {
  // The clock covers BeginBatch and EndBatch, so the cost of finishing a batch counts in the
  // result. For n = 25000 the batches hold 10000, 10000 and 5000 operations; n = 0 opens none.
  const double start = Now();
  for (uint64_t i = 0; i < n;) {
    const uint64_t end = std::min(n, i + kBatch);
    b.BeginBatch(writes);
    for (; i < end; ++i) op(i);
    b.EndBatch();
  }
  return Now() - start;
}

// Holds what the phases share. Adds leaves the catalogue open for the read phases up to Close; the
// phases after that expect it closed, open it themselves and leave it closed again.
class Runner {
 public:
  Runner(Backend& b, const Workload& w, const std::string& dir, Sink& sink)
      : b_(b), w_(w), dir_(dir), sink_(sink) {}

  void Adds(bool all) {
    b_.Create(dir_);
    // One buffer serves all four record kinds, so metadata::kLength has to be at least the length
    // of the others.
    std::vector<uint8_t> rec(metadata::kLength);
    const uint64_t n = w_.chunk_map_records();
    sink_.Result("add_chunkmap", n, Batched(b_, n, true, [&](uint64_t i) {
                   w_.ChunkMapInAddOrder(i, rec.data());
                   b_.AddChunkMap(rec.data());
                 }));
    if (!all) return;
    sink_.Result("add_chunkinfo", n, Batched(b_, n, true, [&](uint64_t i) {
                   w_.ChunkInfoInAddOrder(i, rec.data());
                   b_.AddChunkInfo(rec.data());
                 }));
    const uint32_t m = w_.metadata_records();
    sink_.Result("add_metadata", m, Batched(b_, m, true, [&](uint64_t j) {
                   w_.Metadata(static_cast<uint32_t>(j), rec.data());
                   b_.AddMetadata(rec.data());
                 }));
    sink_.Result("add_oml", w_.oml_records(), Batched(b_, w_.oml_records(), true, [&](uint64_t k) {
                   w_.Oml(static_cast<uint32_t>(k), rec.data());
                   b_.AddOml(rec.data());
                 }));
  }

  void ChunkMapReads() {
    // Each random phase has a generator seeded at its own offset from the workload seed, so a
    // change to the number of draws in one leaves the sequences of the others as they were.
    Rng rng(w_.seed() + 1);
    uint8_t key[16], rec[chunkmap::kLength];
    const uint64_t n = w_.exact_reads();
    const double s = Batched(b_, n, false, [&](uint64_t) {
      const auto a = static_cast<uint32_t>(rng.Below(w_.afiles_with_chunks()));
      const auto seq = static_cast<uint32_t>(rng.Below(Workload::kChunksPerAfile)) + 1;
      w_.ChunkMapKey(a, seq, key);
      // The 16-byte key sits at offset 4 of the record, so the comparison confirms that the record
      // belongs to the key asked for. Recover passes want + 4 as a key for the same reason.
      Expect(b_.ReadChunkMap(key, rec) && std::memcmp(rec + 4, key, 16) == 0, "chunk map read");
    });
    sink_.Result("read_chunkmap", n, s);

    Rng walks(w_.seed() + 2);
    std::vector<ChunkImage> chunks;
    const uint32_t nw = w_.restore_walks();
    const double ws = Batched(b_, nw, false, [&](uint64_t) {
      const auto a = static_cast<uint32_t>(walks.Below(w_.afiles_with_chunks()));
      chunks.clear();
      b_.ChunksToRestore(w_.AfileId(a), &chunks);
      Expect(chunks.size() == Workload::kChunksPerAfile, "restore walk length");
      for (size_t i = 1; i < chunks.size(); ++i) {
        Expect(GetU32(chunks[i - 1].data(), chunkmap::kChunkId) <=
                   GetU32(chunks[i].data(), chunkmap::kChunkId),
               "restore order");
      }
    });
    sink_.Result("restore_walk", nw, ws,
                 std::to_string(nw * uint64_t{Workload::kChunksPerAfile}) + " records");
  }

  void MetadataWork() {
    std::vector<uint8_t> rec(metadata::kLength);
    const uint32_t m = w_.metadata_records();
    Rng rng(w_.seed() + 3);
    const uint64_t nr = w_.metadata_reads();
    sink_.Result("read_metadata", nr, Batched(b_, nr, false, [&](uint64_t) {
                   const auto j = static_cast<uint32_t>(rng.Below(m));
                   Expect(b_.ReadMetadata(w_.AfileId(j), rec.data()) &&
                              GetU32(rec.data(), metadata::kAfileId) == w_.AfileId(j),
                          "metadata read");
                 }));

    // The first walk expects no catalogFlag set and the walk after the rewrite expects m of them,
    // which shows that the rewrites were stored. Only the first walk is reported.
    uint64_t flags = 0, seen = 0;
    const double ws = Batched(b_, 1, false, [&](uint64_t) { seen = b_.WalkMetadata(&flags); });
    Expect(seen == m && flags == 0, "metadata walk");
    sink_.Result("walk_metadata", m, ws);

    sink_.Result("rewrite_metadata", m, Batched(b_, m, true, [&](uint64_t j) {
                   Expect(b_.ReadMetadata(w_.AfileId(static_cast<uint32_t>(j)), rec.data()),
                          "read before rewrite");
                   PutU32(rec.data(), metadata::kCatalogFlag, 1);
                   b_.RewriteMetadata(rec.data());
                 }));
    Batched(b_, 1, false, [&](uint64_t) { seen = b_.WalkMetadata(&flags); });
    Expect(seen == m && flags == m, "every record rewritten");

    Rng names(w_.seed() + 4);
    const uint32_t nl = w_.name_lookups();
    sink_.Result("lookup_name", nl, Batched(b_, nl, false, [&](uint64_t) {
                   const auto j = static_cast<uint32_t>(names.Below(m));
                   Expect(b_.LookupByName(w_.MetadataName(j), rec.data()) &&
                              GetU32(rec.data(), metadata::kAfileId) == w_.NameLookupAnswer(j),
                          "lookup by name");
                 }));

    // The query number selects the question: one per job, then one per type, then a last one with
    // type 0 for all jobs. With 3 jobs and 2 types, q = 0 to 2 ask for jobs, 3 and 4 for types,
    // and 5 for all.
    const uint32_t queries = Workload::kJobs + Workload::kAppTypes + 1;
    std::vector<uint32_t> afiles;
    std::vector<uint64_t> jobs;
    uint64_t jobs_of_types = 0;
    const double js = Batched(b_, queries, false, [&](uint64_t q) {
      if (q < Workload::kJobs) {
        b_.AfilesForJob(w_.JobId(static_cast<uint32_t>(q)), &afiles);
      } else if (q < queries - 1) {
        b_.JobList(w_.AppType(static_cast<uint32_t>(q - Workload::kJobs)), &jobs);
        jobs_of_types += jobs.size();
      } else {
        b_.JobList(0, &jobs);
      }
    });
    // The afile list is not cleared between jobs, so its final size stands for all jobs together
    // and has to equal the metadata count. A job listed under several types counts once for each,
    // hence only a lower bound on that sum.
    Expect(afiles.size() == m && jobs.size() <= Workload::kJobs && jobs_of_types >= jobs.size(),
           "job lists");
    sink_.Result("job_lists", queries, js,
                 std::to_string(Workload::kJobs) + " jobs, " + std::to_string(Workload::kAppTypes) +
                     " types, 1 all");
  }

  void Close() {
    const double start = Now();
    b_.Close();
    sink_.Result("close", 1, Now() - start);
  }

  void Reopen() {
    // The clock stops before CheckOneRead, so work that a backend puts off until the first read is
    // not in the figure.
    const double start = Now();
    b_.Open(dir_);
    const double s = Now() - start;
    sink_.Result("reopen", 1, s, b_.OpenNote());
    CheckOneRead();
    b_.Close();
  }

  void Recover() {
    // A tenth of the chunk map records, capped: 50000 records give 5000 extra ones, 1000000 give
    // 10000.
    const uint64_t extra = std::min<uint64_t>(w_.chunk_map_records() / 10, 10000);
    KillWhileAdding(extra);
    const double start = Now();
    b_.Open(dir_);
    const double s = Now() - start;
    uint64_t found = 0;
    uint8_t rec[chunkmap::kLength], want[chunkmap::kLength];
    Batched(b_, extra, false, [&](uint64_t i) {
      w_.ExtraChunkMap(i, want);
      // A missing or differing record only lowers the count in the note. RecoverAfterLoad is
      // stricter and throws if a sampled record is absent.
      if (b_.ReadChunkMap(want + 4, rec) && std::memcmp(rec, want, sizeof rec) == 0) ++found;
    });
    std::string note = std::to_string(found) + "/" + std::to_string(extra) +
                       " records added before the kill found";
    if (!b_.OpenNote().empty()) note += "; " + b_.OpenNote();
    sink_.Result("recover", 1, s, note);
    CheckOneRead();
    b_.Close();
  }

  // A child process makes a new catalogue in a directory of its own, adds
  // every chunk map record, stays idle for `idle_seconds` and is killed;
  // the open after it is timed and every record's presence sampled.
  void RecoverAfterLoad(const char* phase, double idle_seconds) {
    // The phase name doubles as the subdirectory, so the two calls from RunPhases do not meet in
    // one catalogue.
    const std::string dir = dir_ + "/" + phase;
    std::filesystem::create_directories(dir);
    const uint64_t n = w_.chunk_map_records();
    // The backend is opened in the child process, so the parent's object is still closed when it
    // calls Open below.
    RunKilledChild("bulk load child", [&] {
      b_.Create(dir);
      uint8_t rec[chunkmap::kLength];
      Batched(b_, n, true, [&](uint64_t i) {
        w_.ChunkMapInAddOrder(i, rec);
        b_.AddChunkMap(rec);
      });
      if (idle_seconds > 0) usleep(static_cast<useconds_t>(idle_seconds * 1e6));
    });
    const double start = Now();
    b_.Open(dir);
    const double s = Now() - start;
    // The last record added, and one of every thousand before it.
    uint64_t found = 0, sampled = 0;
    uint8_t rec[chunkmap::kLength], want[chunkmap::kLength];
    Batched(b_, n / 1000 + 1, false, [&](uint64_t j) {
      // For n = 25000, j runs from 0 to 25: the first 25 samples are records 0, 1000 and so on to
      // 24000, the last is record 24999. With n = 500 the single sample is record 499.
      w_.ChunkMapInAddOrder(j == n / 1000 ? n - 1 : j * 1000, want);
      ++sampled;
      if (b_.ReadChunkMap(want + 4, rec) && std::memcmp(rec, want, sizeof rec) == 0) ++found;
    });
    Expect(found == sampled, "every record added before the kill is found");
    std::string note = std::to_string(found) + "/" + std::to_string(sampled) +
                       " sampled records found; peak RSS of the process so far " +
                       std::to_string(PeakRssKiB()) + " KiB";
    if (!b_.OpenNote().empty()) note += "; " + b_.OpenNote();
    sink_.Result(phase, 1, s, note);
    b_.Close();
  }

  // Half the afiles with chunks (every second one) deleted, 100 afiles to
  // a batch (a transaction where the backend has them), then the engine's
  // own compaction; the space on disk before, after the deletes and after
  // the compaction goes into the notes.
  void Deletes() {
    // Space is measured while the catalogue is closed, here and after each close below, so the
    // three figures are comparable.
    const uint64_t before = DiskBytes(dir_);
    b_.Open(dir_);
    std::vector<uint32_t> ids;
    std::vector<std::vector<ChunkImage>> chunks;
    for (uint32_t a = 0; a < w_.afiles_with_chunks(); a += 2) ids.push_back(w_.AfileId(a));
    chunks.resize(ids.size());
    // DeleteAfile needs the chunk lists, but reading them is not part of the deletes, so it
    // happens before the clock starts.
    Batched(b_, ids.size(), false, [&](uint64_t i) { b_.ChunksToRestore(ids[i], &chunks[i]); });
    bool supported = true;
    const double start = Now();
    for (size_t i = 0; i < ids.size() && supported;) {
      const size_t end = std::min(ids.size(), i + kAfilesPerDeleteBatch);
      b_.BeginBatch(true);
      // A false return ends both loops. The batch is still ended, and the phase then closes the
      // catalogue and leaves without a result line.
      for (; i < end && supported; ++i) supported = b_.DeleteAfile(ids[i], chunks[i]);
      b_.EndBatch();
    }
    const double s = Now() - start;
    if (!supported) {
      b_.Close();
      return;
    }
    CheckDeleted(ids);
    b_.Close();
    const uint64_t deleted = DiskBytes(dir_);
    sink_.Result("delete_afiles", ids.size(), s,
                 std::to_string(ids.size()) + " of " + std::to_string(w_.afiles_with_chunks()) +
                     " afiles of " + std::to_string(Workload::kChunksPerAfile) + " chunks");
    b_.Open(dir_);
    const double cstart = Now();
    b_.Compact();
    const double cs = Now() - cstart;
    CheckDeleted(ids);
    b_.Close();
    const uint64_t compacted = DiskBytes(dir_);
    sink_.Result("compact_after_delete", 1, cs,
                 "bytes on disk: " + std::to_string(before) + " before the deletes, " +
                     std::to_string(deleted) + " after them, " + std::to_string(compacted) +
                     " after compaction");
  }

 private:
  static constexpr size_t kAfilesPerDeleteBatch = 100;

  // The deleted afiles are gone, the others are there.
  void CheckDeleted(const std::vector<uint32_t>& ids) {
    // Samples three afiles: the first and the last deleted, and afile 1, which the step of 2 in
    // Deletes passes over. With a single afile there is no kept one to read.
    std::vector<uint8_t> rec(metadata::kLength);
    Batched(b_, 2, false, [&](uint64_t i) {
      Expect(b_.ReadMetadata(ids[i == 0 ? 0 : ids.size() - 1], rec.data()) == false,
             "a deleted afile is gone");
    });
    if (w_.afiles_with_chunks() > 1) {
      Batched(b_, 1, false, [&](uint64_t) {
        Expect(b_.ReadMetadata(w_.AfileId(1), rec.data()), "a kept afile is there");
      });
    }
  }
  // Bytes the files under dir take on the disk (allocated blocks).
  static uint64_t DiskBytes(const std::string& dir) {
    // Unlike the function of the same name in process_stats, this one descends into
    // subdirectories, and lstat keeps it from following a link to its target.
    uint64_t sum = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
      struct stat st;
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        sum += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return sum;
  }

  void CheckOneRead() {
    uint8_t key[16], rec[chunkmap::kLength];
    w_.ChunkMapKey(0, 1, key);
    bool ok = false;
    Batched(b_, 1, false, [&](uint64_t) { ok = b_.ReadChunkMap(key, rec); });
    Expect(ok, "read after open");
  }

  // A child process opens the catalogue, adds `extra` chunk map records
  // batch by batch and is killed with SIGKILL once they are acknowledged.
  void KillWhileAdding(uint64_t extra) {
    RunKilledChild("recover child", [&] {
      b_.Open(dir_);
      uint8_t rec[chunkmap::kLength];
      Batched(b_, extra, true, [&](uint64_t i) {
        w_.ExtraChunkMap(i, rec);
        b_.AddChunkMap(rec);
      });
    });
  }

  Backend& b_;
  const Workload& w_;
  std::string dir_;
  Sink& sink_;
};

}  // namespace

void RunPhases(Backend& backend, const Workload& workload, const std::string& dir, PhaseSet set,
               Sink& sink) {
  Runner r(backend, workload, dir, sink);
  if (set == PhaseSet::kBulkRecover) {
    r.RecoverAfterLoad("recover_after_adds", 0);
    r.RecoverAfterLoad("recover_after_idle", 3);
    return;
  }
  const bool all = set == PhaseSet::kAll;
  r.Adds(all);
  r.ChunkMapReads();
  if (all) r.MetadataWork();
  r.Close();
  r.Reopen();
  r.Recover();
  // Deletes removes afile 0, whose first chunk CheckOneRead looks for, so it has to come after
  // Reopen and Recover.
  if (all) r.Deletes();
}

}  // namespace drbench
