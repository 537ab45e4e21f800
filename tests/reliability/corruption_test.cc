// Corruption of each of the catalogue's eight files: random bit flips,
// zeroed and random-filled pages, truncation at a random length, growth by
// garbage, and the same file taken from another catalogue.  Every damaged
// catalogue is opened and walked on every key in a child process (so a
// crash or a sanitizer report is counted, not fatal), and everything that
// comes back is compared with what was stored.
//
// Each case ends in one of four ways:
//   detected  an open, a read or isam_verify reported a status;
//   harmless  every table opened, verified and gave back exactly what was
//             stored (damage in unused space, or repaired by the open);
//   wrong     a read delivered bytes that were never stored for that
//             record, or records went missing with no status: a failure;
//   crash     the child died or a sanitizer stopped it: a failure;
//   foreign   a data file swapped in from the other catalogue was served
//             as this catalogue's table: a failure, counted apart because
//             no checksum can catch it (the index's pairing id must; see
//             SwappedDataFileIsNotServedAsThisCatalogues below).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "reliability/catalog_model.h"
#include "reliability/catalog_tables.h"
#include "reliability/harness_report.h"
#include "support/temp_dir.h"

namespace reliability {
namespace {

enum Outcome { kHarmless = 10, kDetected = 11, kWrong = 12, kForeign = 13 };

// The other catalogue's versions start here, so its records are told
// apart from this one's.
constexpr uint32_t kForeignSalt = 1000;

enum class Damage { kBitFlips, kZeroPage, kRandomPage, kTruncate, kGrow, kSwap };
struct DamageKind {
  Damage damage;
  const char* name;
};
const DamageKind kDamages[] = {{Damage::kBitFlips, "bit_flips"},
                               {Damage::kZeroPage, "zero_page"},
                               {Damage::kRandomPage, "random_page"},
                               {Damage::kTruncate, "truncate"},
                               {Damage::kGrow, "grow"},
                               {Damage::kSwap, "swap"}};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Fills a catalogue with records and rewrites, closes it, and returns what
// it holds.  `salt` makes the versions of another catalogue differ.
CatalogModel Fill(const Catalog& cat, std::string base, uint32_t salt) {
  CatalogModel model(cat);
  EXPECT_EQ(StartEngine(), ISAM_OK);
  EXPECT_EQ(cat.CreateAll(base.data()), ISAM_OK);
  const uint32_t counts[kTables] = {400, 150, 60, 150};
  Rng rng(salt);
  std::string buf(19280, '\0');
  for (int t = 0; t < kTables; ++t) {
    const TableShape& s = model.shapes[t];
    TableModel& m = model.tables[t];
    for (uint32_t n = 1; n <= counts[t]; ++n) {
      EXPECT_EQ(ADDREC(cat.number(t), MakeImage(s, n, salt).data()), ISAM_OK);
      m.versions.push_back(salt);
    }
    for (uint32_t i = 0; i < counts[t] / 3; ++i) {  // rewrites leave dead slots behind
      const uint32_t n = 1 + rng.Below(counts[t]);
      std::string key = KeyValue(s, 0, MakeImage(s, n, m.versions[n - 1]), n);
      EXPECT_EQ(EQLREC(static_cast<int16_t>(cat.number(t) + 1), key.data(), buf.data()), ISAM_OK);
      EXPECT_EQ(RWTREC(cat.number(t), MakeImage(s, n, m.versions[n - 1] + 1).data()), ISAM_OK);
      ++m.versions[n - 1];
    }
  }
  EXPECT_EQ(cat.CloseAll(), ISAM_OK);
  CLISAM();
  return model;
}

// The child's judgement of one damaged catalogue.
Outcome Judge(const Catalog& cat, const CatalogModel& model, std::string base) {
  if (StartEngine() != ISAM_OK) return kDetected;
  bool detected = false, foreign = false;
  for (int t = 0; t < kTables; ++t) {
    if (cat.OpenOne(t, base.data()) != ISAM_OK) {
      detected = true;
      continue;
    }
    const int16_t tn = cat.number(t);
    const TableShape& shape = model.shapes[t];
    const TableModel& m = model.tables[t];
    std::string buf(shape.record_length, '\0');
    auto* p = reinterpret_cast<uint8_t*>(buf.data());
    bool complete = true;
    for (size_t k = 0; k < shape.keys.size(); ++k) {
      const auto kn = static_cast<int16_t>(tn + 1 + static_cast<int16_t>(k));
      std::vector<bool> seen(m.count() + 1, false);
      uint32_t walked = 0;
      int16_t st = FRSREC(kn, p);
      for (; st == ISAM_OK; st = NXTREC(kn, p)) {
        uint32_t number, version;
        if (!ParseImage(shape, p, &number, &version) || number > m.count() || seen[number])
          return kWrong;
        if (version != m.versions[number - 1]) {
          if (version < kForeignSalt) return kWrong;
          foreign = true;
        }
        seen[number] = true;
        if (++walked > m.count()) return kWrong;
      }
      if (st != ISAM_NO_RECORD) {
        detected = true;
        complete = false;
      } else if (walked != m.count()) {
        complete = false;
      }
    }
    for (uint32_t n = 1; n <= m.count(); ++n) {
      std::string key = KeyValue(shape, 0, MakeImage(shape, n, m.versions[n - 1]), n);
      const int16_t st = EQLREC(static_cast<int16_t>(tn + 1), key.data(), p);
      if (st == ISAM_OK) {
        uint32_t number, version;
        if (!ParseImage(shape, p, &number, &version) || number != n) return kWrong;
        if (version != m.versions[n - 1]) {
          if (version < kForeignSalt) return kWrong;
          foreign = true;
        }
      } else if (st == ISAM_NO_RECORD) {
        complete = false;
      } else {
        detected = true;
        complete = false;
      }
    }
    if (isam_verify(tn, nullptr, nullptr) != ISAM_OK) {
      detected = true;
    } else if (!complete && !foreign) {
      return kWrong;  // records gone, and nothing says so
    }
  }
  CLISAM();
  if (foreign) return kForeign;
  return detected ? kDetected : kHarmless;
}

std::string Damaged(const std::string& original, const std::string& foreign, Damage d,
                    uint64_t used, Rng& rng) {
  std::string b = original;
  // Most damage lands in the part of the file in use; the rest anywhere.
  const uint64_t span = rng.Percent(80) && used > 0 ? std::min<uint64_t>(used, b.size()) : b.size();
  switch (d) {
    case Damage::kBitFlips: {
      const uint32_t flips = 1 + rng.Below(16);
      for (uint32_t i = 0; i < flips && span > 0; ++i) {
        // The bit is drawn before the byte, the order the generator has always been asked in.
        const uint32_t bit = 1u << rng.Below(8);
        char& byte = b[rng.Below(static_cast<uint32_t>(span))];
        byte = static_cast<char>(byte ^ bit);
      }
      break;
    }
    case Damage::kZeroPage:
    case Damage::kRandomPage: {
      const uint64_t pages = (span + 4095) / 4096;
      const uint64_t at = 4096 * rng.Below(static_cast<uint32_t>(pages));
      for (uint64_t i = at; i < at + 4096 && i < b.size(); ++i)
        b[i] = d == Damage::kZeroPage ? '\0' : static_cast<char>(rng.Next());
      break;
    }
    case Damage::kTruncate:
      b.resize(rng.Below(static_cast<uint32_t>(span)));
      break;
    case Damage::kGrow: {
      const uint32_t extra = 1 + rng.Below(16384);
      for (uint32_t i = 0; i < extra; ++i) b.push_back(static_cast<char>(rng.Next()));
      break;
    }
    case Damage::kSwap:
      b = foreign;
      break;
  }
  return b;
}

TEST(CorruptionTest, DamageIsDetectedOrHarmlessNeverWrongNorACrash) {
  const uint64_t per_kind = CountFromEnv("RELIABILITY_CORRUPTION_CASES", 6);
  isam::testing::TempDir dir;
  EngineCatalog tables;
  const Catalog& cat = tables.catalog();
  const std::string base = dir.File("cat"), other = dir.File("other");
  const CatalogModel model = Fill(cat, base, 0);
  Fill(cat, other, kForeignSalt);

  // The catalogue's files as closed, and the end of the part in use.
  std::vector<std::string> pristine, foreign;
  std::vector<uint64_t> used;
  ASSERT_EQ(StartEngine(), ISAM_OK);
  std::string b = base;
  ASSERT_EQ(cat.OpenAll(b.data()), ISAM_OK);
  for (int t = 0; t < kTables; ++t) {
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(cat.number(t), &info), ISAM_OK);
    used.push_back(8192 + info.slots * info.slot_length);
    used.push_back(info.index_pages * 4096);
  }
  CLISAM();
  for (const char* ext : kFileExtensions) {
    pristine.push_back(ReadFile(base + ext));
    foreign.push_back(ReadFile(other + ext));
  }

  Rng rng(CountFromEnv("RELIABILITY_SEED", 20261218));
  uint64_t total[5] = {};
  std::vector<std::string> failures;
  for (size_t file = 0; file < std::size(kFileExtensions); ++file) {
    uint64_t counts[5] = {};  // harmless, detected, wrong, crash, foreign
    uint64_t harmless_by_kind[std::size(kDamages)] = {};
    for (size_t ki = 0; ki < std::size(kDamages); ++ki) {
      const DamageKind& kind = kDamages[ki];
      for (uint64_t i = 0; i < per_kind; ++i) {
        for (size_t j = 0; j < pristine.size(); ++j)
          WriteFile(base + kFileExtensions[j], pristine[j]);
        WriteFile(base + kFileExtensions[file],
                  Damaged(pristine[file], foreign[file], kind.damage, used[file], rng));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(Judge(cat, model, base));
        int ws = 0;
        waitpid(pid, &ws, 0);
        const int code = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        const int slot = code == kHarmless   ? 0
                         : code == kDetected ? 1
                         : code == kWrong    ? 2
                         : code == kForeign  ? 4
                                             : 3;
        ++counts[slot];
        if (slot == 0) ++harmless_by_kind[ki];
        if (slot >= 2 && failures.size() < 10) {
          std::ostringstream os;
          os << kFileExtensions[file] << " " << kind.name << " case " << i << ": "
             << (slot == 2   ? "wrong answer"
                 : slot == 4 ? "foreign records served"
                             : "crash, status " + std::to_string(ws));
          failures.push_back(os.str());
          // Keep the damaged file for a look.
          WriteFile(dir.path() + "/../corrupt_case" + kFileExtensions[file],
                    ReadFile(base + kFileExtensions[file]));
        }
      }
    }
    ReportFigures(std::string("corruption") + kFileExtensions[file],
                  {{"cases", counts[0] + counts[1] + counts[2] + counts[3] + counts[4]},
                   {"crashes", counts[3]},
                   {"wrong_answers", counts[2]},
                   {"foreign_data_served", counts[4]},
                   {"detected", counts[1]},
                   {"harmless", counts[0]}});
    std::vector<std::pair<std::string, uint64_t>> by_kind;
    for (size_t ki = 0; ki < std::size(kDamages); ++ki)
      by_kind.emplace_back(std::string("harmless_") + kDamages[ki].name, harmless_by_kind[ki]);
    ReportFigures(std::string("corruption") + kFileExtensions[file] + ".by_kind", by_kind);
    for (int s = 0; s < 5; ++s) total[s] += counts[s];
  }
  ReportFigures("corruption", {{"cases", total[0] + total[1] + total[2] + total[3] + total[4]},
                               {"crashes", total[3]},
                               {"wrong_answers", total[2]},
                               {"foreign_data_served", total[4]},
                               {"detected", total[1]},
                               {"harmless", total[0]}});
  for (auto& f : failures) ADD_FAILURE() << f;
  EXPECT_EQ(total[2] + total[3] + total[4], 0u);
}

// A table's data file replaced by the same table's data file of another
// catalogue: the index still carries the pairing id of the data file it
// was built from, so the open can tell that the two do not belong
// together.  Serving the foreign records as this catalogue's is a silent
// wrong answer.
TEST(CorruptionTest, SwappedDataFileIsNotServedAsThisCatalogues) {
  isam::testing::TempDir dir;
  EngineCatalog tables;
  const Catalog& cat = tables.catalog();
  const std::string base = dir.File("cat"), other = dir.File("other");
  const CatalogModel model = Fill(cat, base, 0);
  Fill(cat, other, kForeignSalt);
  WriteFile(base + ".dat", ReadFile(other + ".dat"));
  ASSERT_EQ(StartEngine(), ISAM_OK);
  std::string b = base;
  const int16_t st = cat.OpenOne(kChunkMap, b.data());
  if (st == ISAM_OK) {
    uint64_t verified = 0;
    EXPECT_EQ(CheckTable(cat.number(kChunkMap), model.shapes[kChunkMap], model.tables[kChunkMap],
                         &verified),
              "")
        << "the table opened, so it must hold this catalogue's records";
  } else {
    EXPECT_EQ(st, ISAM_NOT_PAIRED);
  }
  CLISAM();
}

}  // namespace
}  // namespace reliability
