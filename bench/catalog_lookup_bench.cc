// The lookup of an afile by name, in catalogues of 10,000 and 100,000
// afiles whose names share long prefixes ("srv03/vol1/dir042/file0007.dat")
// and come in case variants: the cost per lookup should stay flat as the
// table grows, since the lookup visits only the entries that can match.
// And the case the name key cannot bound (drcatalog.h): catalogues of
// 2,000 and 20,000 afiles whose names are all distinct case variants of
// the name looked up followed by ".x", so no name matches and the lookup
// steps once through each variant.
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

constexpr char kVariedName[] = "archive-volume-name-of-the-host";

// The i-th case variant of kVariedName (bit j of i upper-cases its j-th
// letter), then ".x".
std::string VariantOf(uint32_t i) {
  std::string name = kVariedName;
  size_t bit = 0;
  for (char& c : name) {
    if (std::isalpha(static_cast<unsigned char>(c)) == 0) continue;
    if (bit < 32 && ((i >> bit) & 1u) != 0)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ++bit;
  }
  return name + ".x";
}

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

  // variants: the names are VariantOf(id), not NameOf's.
  CDRDatabase* Open(uint32_t afiles, bool variants = false) {
    const std::string which = std::to_string(afiles) + (variants ? "v" : "");
    if (which == open_) return &db_;
    db_.Done();
    open_.clear();
    const std::string base = Root() + "/cat" + which;
    if (!built_[which]) {
      if (!db_.Init() || !db_.CreateDb(base) || !Fill(afiles, variants)) return nullptr;
      db_.Done();
      built_[which] = true;
    }
    if (!db_.Init(base)) return nullptr;
    open_ = which;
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
  bool Fill(uint32_t n, bool variants) {
    auto r = std::make_unique<AFileMetaDataRec>();
    for (uint32_t id = 1; id <= n; ++id) {
      std::memset(r.get(), 0, sizeof *r);
      r->afileId = id;
      r->appType = id % 7;
      r->jobIdLow = id / 100;
      std::string name = variants ? VariantOf(id) : NameOf(id % 10 == 0 ? id - 1 : id);
      if (!variants && id % 10 == 0) {
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      std::memcpy(r->afileName, name.data(), name.size());
      if (db_.AddAFileMetaData(r.get()) != 0) return false;
    }
    return true;
  }

  CDRDatabase db_;
  std::string open_;
  std::map<std::string, bool> built_;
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

// No match among names that all begin with a case variant of the name.
void BM_LookupByNameAmongCaseVariants(benchmark::State& state) {
  CDRDatabase* db = Shared().Open(static_cast<uint32_t>(state.range(0)), true);
  if (db == nullptr) {
    state.SkipWithError("cannot build the catalogue");
    return;
  }
  std::string name = kVariedName;
  auto out = std::make_unique<AFileMetaDataRec>();
  for (auto _ : state) {
    if (db->GetAFileMetaDataInfo(name.data(), out.get()) != ISAM_NO_RECORD) {
      state.SkipWithError("unexpected lookup status");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_LookupByName)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupByMissingName)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LookupByNameAmongCaseVariants)->Arg(2000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
