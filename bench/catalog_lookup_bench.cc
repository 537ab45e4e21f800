// The lookup of an afile by name, in catalogues of 10,000 and 100,000
// afiles whose names share long prefixes ("srv03/vol1/dir042/file0007.dat")
// and come in case variants: the cost per lookup should stay flat as the
// table grows, since the lookup visits only the entries that can match.
//
//   catalog_lookup_bench [--benchmark_filter=...]
// The catalogues are built once per run under $TMPDIR (or /tmp) and removed
// at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drcatalog.h"

namespace {

std::string NameOf(uint32_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "srv%02u/vol%u/dir%03u/file%04u.dat", i % 50, (i / 50) % 4,
                (i / 200) % 500, i % 10000);
  return name;
}

// One catalogue per size; only one is open at a time (the engine is
// process-wide).
class Catalogues {
 public:
  ~Catalogues() {
    db_.Done();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  CDRDatabase* Open(uint32_t afiles) {
    if (afiles == open_) return &db_;
    db_.Done();
    open_ = 0;
    const std::string base = Root() + "/cat" + std::to_string(afiles);
    if (!built_[afiles]) {
      if (!db_.Init() || !db_.CreateDb(base) || !Fill(afiles)) return nullptr;
      db_.Done();
      built_[afiles] = true;
    }
    if (!db_.Init(base)) return nullptr;
    open_ = afiles;
    return &db_;
  }

 private:
  const std::string& Root() {
    if (root_.empty()) {
      const char* tmp = ::getenv("TMPDIR");
      std::string pattern =
          std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/drcat_bench_XXXXXX";
      if (::mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    }
    return root_;
  }

  // afile ids 1..n; every tenth afile's name is the upper-case variant of
  // the name before it, so the lookups meet several case variants.
  bool Fill(uint32_t n) {
    auto r = std::make_unique<AFileMetaDataRec>();
    for (uint32_t id = 1; id <= n; ++id) {
      std::memset(r.get(), 0, sizeof *r);
      r->afileId = id;
      r->appType = id % 7;
      r->jobIdLow = id / 100;
      std::string name = NameOf(id % 10 == 0 ? id - 1 : id);
      if (id % 10 == 0) {
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      std::memcpy(r->afileName, name.data(), name.size());
      if (db_.AddAFileMetaData(r.get()) != 0) return false;
    }
    return true;
  }

  CDRDatabase db_;
  uint32_t open_ = 0;
  std::map<uint32_t, bool> built_;
  std::string root_;
};

Catalogues& Shared() {
  static Catalogues catalogues;
  return catalogues;
}

void LookupByName(benchmark::State& state, bool present) {
  const auto afiles = static_cast<uint32_t>(state.range(0));
  CDRDatabase* db = Shared().Open(afiles);
  if (db == nullptr) {
    state.SkipWithError("cannot build the catalogue");
    return;
  }
  // Names spread over the table, a tenth of them stored in two case
  // variants; a missing name shares all but its last byte with a stored one.
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 1000; ++i) {
    uint32_t id = 1 + (i * 7919u) % (afiles - 1);
    if (id % 10 == 0) --id;  // a name stored twice, in two cases
    std::string name = NameOf(id);
    if (!present) name.back() = 'x';
    names.push_back(name);
  }
  auto out = std::make_unique<AFileMetaDataRec>();
  size_t i = 0;
  for (auto _ : state) {
    std::string& name = names[i++ % names.size()];
    const int st = db->GetAFileMetaDataInfo(name.data(), out.get());
    if (st != (present ? 0 : ISAM_NO_RECORD)) {
      state.SkipWithError("unexpected lookup status");
      break;
    }
    benchmark::DoNotOptimize(out->afileId);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LookupByName(benchmark::State& state) { LookupByName(state, true); }
void BM_LookupByMissingName(benchmark::State& state) { LookupByName(state, false); }

BENCHMARK(BM_LookupByName)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupByMissingName)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
