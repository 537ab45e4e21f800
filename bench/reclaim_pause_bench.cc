// The pauses a host sees while the engine reclaims a table by itself: a
// table of N records (56 bytes, a unique 16-byte key and an 8-byte key
// with duplicates), a third of them rewritten so that a fifth of the slots
// are dead; then a writer adds records one call at a time, 50,000 a
// second in bursts of 64, and times each call, first with the host's reclamation off, then with it
// on until the reclamation has swapped the files; then the same table compacted by hand
// (isam_compact) for the pause a whole compaction makes.  Prints the p50, p99 and max of the adds'
// latencies in each phase.
//
//   reclaim_pause_bench [--records N] [--dir D]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "isam.h"

namespace {

constexpr uint16_t kRecordLength = 56;
constexpr uint64_t kAddsPerSecond = 50'000;
using Clock = std::chrono::steady_clock;

void Put(uint64_t v, uint8_t* p) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

std::vector<uint8_t> Image(uint64_t id, uint64_t version) {
  std::vector<uint8_t> r(kRecordLength, static_cast<uint8_t>(version));
  Put(0, r.data());
  Put(id, r.data() + 8);
  Put(id / 50, r.data() + 16);
  return r;
}

void Check(int16_t st, const char* what) {
  if (st == ISAM_OK) return;
  std::fprintf(stderr, "%s: %s (%s)\n", what, isam_status_text(st), isam_last_error());
  std::exit(1);
}

struct Figures {
  double p50 = 0, p99 = 0, max = 0;  // microseconds
  size_t calls = 0;
};

Figures Summarise(std::vector<double> us) {
  Figures f;
  if (us.empty()) return f;
  std::sort(us.begin(), us.end());
  f.calls = us.size();
  f.p50 = us[us.size() / 2];
  f.p99 = us[us.size() * 99 / 100];
  f.max = us.back();
  return f;
}

void Print(const char* phase, const Figures& f) {
  std::printf("%-28s adds %8zu  p50 %8.1f us  p99 %8.1f us  max %9.1f us\n", phase, f.calls, f.p50,
              f.p99, f.max);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  uint64_t records = 1'000'000;
  std::string dir = std::filesystem::temp_directory_path().string();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--records") == 0) records = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  const std::string base = dir + "/reclaim_pause_bench";
  std::filesystem::remove(base + ".dat");
  std::filesystem::remove(base + ".idx");

  isam_segdef segs[2] = {{0, 16, 0}, {16, 8, 0}};
  isam_keydef keys[2] = {};
  keys[0].key_length = 16;
  keys[0].segment_count = 1;
  keys[0].segments = &segs[0];
  keys[1].key_length = 8 + 4;
  keys[1].duplicates = 1;
  keys[1].segment_count = 1;
  keys[1].segments = &segs[1];
  std::string name = base;
  ifil def = {};
  def.file_name = name.data();
  def.file_number = -1;
  def.record_length = kRecordLength;
  def.data_extent = 32768;
  def.data_mode = ISAM_MODE_SHARED;
  def.key_count = 2;
  def.index_extent = 32768;
  def.index_mode = ISAM_MODE_SHARED;
  def.keys = keys;

  Check(isam_set_reclaim(0, 0), "isam_set_reclaim");
  Check(INTISAMX(9, 7, 32, 5, 0, nullptr, nullptr, nullptr), "INTISAMX");
  Check(CREIFILX(&def, ".dat", ".idx", 0, nullptr, nullptr), "CREIFILX");
  const int16_t tn = def.table_number;
  for (uint64_t id = 0; id < records; ++id) Check(ADDREC(tn, Image(id, 0).data()), "ADDREC");
  uint8_t buf[kRecordLength];
  for (uint64_t id = 0; id < records / 3; ++id) {
    const std::vector<uint8_t> key = Image(id, 0);
    Check(EQLREC(static_cast<int16_t>(tn + 1), key.data(), buf), "EQLREC");
    Check(RWTREC(tn, Image(id, 1).data()), "RWTREC");
  }
  Check(isam_sync(tn), "isam_sync");
  isam_table_info info{};
  Check(isam_get_table_info(tn, &info), "isam_get_table_info");
  std::printf(
      "table: %llu records in %llu slots (%.1f%% dead), %llu data bytes\n",
      static_cast<unsigned long long>(info.records), static_cast<unsigned long long>(info.slots),
      100.0 * static_cast<double>(info.slots - info.records) / static_cast<double>(info.slots),
      static_cast<unsigned long long>(info.data_bytes));

  // The writer adds at a host's steady rate (kAddsPerSecond), in bursts of
  // 64 adds; each add's own time is what counts.
  uint64_t next = records;
  const auto paced_from = Clock::now();
  uint64_t paced = 0;
  auto timed_add = [&](std::vector<double>* us) {
    if (++paced % 64 == 0) {
      std::this_thread::sleep_until(paced_from +
                                    std::chrono::microseconds(paced * 1'000'000 / kAddsPerSecond));
    }
    const auto t0 = Clock::now();
    Check(ADDREC(tn, Image(next++, 0).data()), "ADDREC");
    us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  };

  // Without: as many adds as a reclamation is likely to see, over 5 s.
  std::vector<double> without;
  for (auto end = Clock::now() + std::chrono::seconds(5); Clock::now() < end;) timed_add(&without);

  // During: the host's reclamation on; the adds go on until it swapped.
  Check(isam_get_table_info(tn, &info), "isam_get_table_info");
  const uint64_t slots_before = info.slots;
  const uint64_t dead_before = info.slots - info.records;
  Check(isam_set_reclaim(10, 0), "isam_set_reclaim");
  std::vector<double> during;
  const auto start = Clock::now();
  for (;;) {
    timed_add(&during);
    if (during.size() % 256 != 0) continue;
    Check(isam_get_table_info(tn, &info), "isam_get_table_info");
    if (info.slots - info.records < dead_before / 2) break;  // swapped
    if (Clock::now() - start > std::chrono::seconds(600)) {
      std::fprintf(stderr, "no swap in 600 s\n");
      return 1;
    }
  }
  const double reclaim_s = std::chrono::duration<double>(Clock::now() - start).count();
  Check(isam_set_reclaim(0, 0), "isam_set_reclaim");
  Print("adds, no reclamation", Summarise(without));
  Print("adds, during reclamation", Summarise(during));
  std::printf("reclamation: %.2f s from its start to the swap, slots %llu -> %llu\n", reclaim_s,
              static_cast<unsigned long long>(slots_before),
              static_cast<unsigned long long>(info.slots));

  // The same table made dead again, then compacted in one call.
  for (uint64_t id = 0; id < records / 3; ++id) {
    const std::vector<uint8_t> key = Image(id, 0);
    Check(EQLREC(static_cast<int16_t>(tn + 1), key.data(), buf), "EQLREC");
    Check(RWTREC(tn, Image(id, 2).data()), "RWTREC");
  }
  const auto c0 = Clock::now();
  Check(isam_compact(tn), "isam_compact");
  std::printf("isam_compact of the same table: one pause of %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
  Check(CLISAM(), "CLISAM");
  std::filesystem::remove(base + ".dat");
  std::filesystem::remove(base + ".idx");
  return 0;
}
