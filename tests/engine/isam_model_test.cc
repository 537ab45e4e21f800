// Reference-model test of the engine's C interface: random sequences of
// adds (duplicate-key attempts included), rewrites, deletes, exact and
// greater-or-equal reads, walks, set walks, closes and reopens,
// compactions and index rebuilds, checked step by step against a plain
// in-memory model.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/engine.h"
#include "isam.h"
#include "support/start_engine.h"
#include "support/verify_tables.h"

namespace {

struct KeySpec {
  std::vector<std::pair<uint16_t, uint16_t>> segments;  // (offset, length)
  bool duplicates;
};

struct Config {
  const char* name;
  uint16_t record_length;
  std::vector<KeySpec> keys;
  int value_range;  // bytes of keyed fields are drawn from [0, value_range)
  size_t cache_bytes;
};

// The model: records by number, and the engine's ordering rules.
class Model {
 public:
  explicit Model(const Config& c) : cfg_(c) {}

  std::string KeyOf(size_t k, const std::string& rec, uint32_t id) const {
    std::string key;
    for (auto [off, len] : cfg_.keys[k].segments) key.append(rec, off, len);
    if (cfg_.keys[k].duplicates) {
      key.push_back(static_cast<char>(id >> 24));
      key.push_back(static_cast<char>(id >> 16));
      key.push_back(static_cast<char>(id >> 8));
      key.push_back(static_cast<char>(id));
    }
    return key;
  }
  size_t ValueLength(size_t k) const {
    size_t n = 0;
    for (auto s : cfg_.keys[k].segments) n += s.second;
    return n;
  }
  // Key k's entries in order: key -> record number.
  std::map<std::string, uint32_t> Entries(size_t k) const {
    std::map<std::string, uint32_t> m;
    for (auto& [id, rec] : records) m.emplace(KeyOf(k, rec, id), id);
    return m;
  }
  bool UniqueClash(const std::string& rec, uint32_t self) const {
    for (size_t k = 0; k < cfg_.keys.size(); ++k) {
      if (cfg_.keys[k].duplicates) continue;
      std::string v = KeyOf(k, rec, 0);
      for (auto& [id, r] : records)
        if (id != self && KeyOf(k, r, 0) == v) return true;
    }
    return false;
  }

  // The image the walks step past: the current record's, or its last one
  // when it was deleted.
  const std::string& CurrentImage() const {
    return current_deleted ? deleted.at(*current) : records.at(*current);
  }

  std::map<uint32_t, std::string> records;
  std::map<uint32_t, std::string> deleted;  // by number, the last image
  uint32_t next_id = 1;
  std::optional<uint32_t> current;
  bool current_deleted = false;                  // current names a deleted record
  std::vector<std::optional<std::string>> sets;  // per key: the set's prefix

 private:
  const Config& cfg_;
};

class IsamModelTest : public ::testing::TestWithParam<Config> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/isam_model_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = dir_ + "/t";
    const Config& c = GetParam();
    segs_.clear();
    for (auto& k : c.keys)
      for (auto [off, len] : k.segments) segs_.push_back({off, len, 0});
    size_t si = 0;
    keydefs_.clear();
    for (auto& k : c.keys) {
      isam_keydef kd{};
      int16_t len = 0;
      for (auto s : k.segments) len = static_cast<int16_t>(len + s.second);
      kd.key_length = static_cast<int16_t>(len + (k.duplicates ? 4 : 0));
      kd.duplicates = k.duplicates ? 1 : 0;
      kd.segment_count = static_cast<int16_t>(k.segments.size());
      kd.segments = &segs_[si];
      si += k.segments.size();
      keydefs_.push_back(kd);
    }
    def_ = ifil{};
    def_.file_name = base_.data();
    def_.file_number = -1;
    def_.record_length = c.record_length;
    def_.data_extent = 4096;
    def_.data_mode = ISAM_MODE_SHARED;
    def_.key_count = static_cast<int16_t>(keydefs_.size());
    def_.index_extent = 4096;
    def_.index_mode = ISAM_MODE_SHARED;
    def_.keys = keydefs_.data();
    saved_cache_ = isam::Engine::Get().TEST_options().index.cache_bytes;
    isam::Engine::Get().TEST_options().index.cache_bytes = c.cache_bytes;
    ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
  }
  void TearDown() override {
    const bool clean = isam::testing::ExpectOpenTableVerifies(def_);
    CLISAM();
    isam::Engine::Get().TEST_options().index.cache_bytes = saved_cache_;
    if (clean) {
      std::filesystem::remove_all(dir_);
    } else {
      std::fprintf(stderr, "files kept in %s\n", dir_.c_str());
    }
  }

  std::string dir_, base_;
  std::vector<isam_segdef> segs_;
  std::vector<isam_keydef> keydefs_;
  ifil def_{};
  size_t saved_cache_ = 0;
};

TEST_P(IsamModelTest, RandomOperationsMatchModel) {
  const Config& cfg = GetParam();
  const size_t nkeys = cfg.keys.size();
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::filesystem::remove(base_ + ".dat");
    std::filesystem::remove(base_ + ".idx");
    std::mt19937 rng(seed);
    Model m(cfg);
    m.sets.assign(nkeys, std::nullopt);
    ASSERT_EQ(CREIFILX(&def_, ".dat", ".idx", 0, nullptr, nullptr), ISAM_OK);
    const int16_t t = def_.table_number;
    const size_t L = cfg.record_length;
    std::string buf(L, '\0');

    auto random_record = [&] {
      std::string r(L, '\0');
      for (auto& ch : r) ch = static_cast<char>(rng() % 256);
      // Keyed bytes from a small range, so that values repeat and collide.
      for (auto& k : cfg.keys)
        for (auto [off, len] : k.segments)
          for (size_t i = 0; i < len; ++i)
            r[off + i] = static_cast<char>(rng() % static_cast<unsigned>(cfg.value_range));
      return r;
    };
    auto pick_existing = [&]() -> std::optional<std::pair<uint32_t, std::string>> {
      if (m.records.empty()) return std::nullopt;
      auto it = m.records.begin();
      std::advance(it, rng() % m.records.size());
      return *it;
    };
    // Expects the engine's answer to a read that the model answers with
    // record `id` (or none).
    auto expect_read = [&](int16_t st, std::optional<uint32_t> id, const char* what) {
      if (!id) {
        ASSERT_EQ(st, ISAM_NO_RECORD) << what;
        return;
      }
      ASSERT_EQ(st, ISAM_OK) << what;
      ASSERT_EQ(buf, m.records.at(*id)) << what;
      m.current = *id;
      m.current_deleted = false;
    };

    for (int step = 0; step < 1500; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int op = static_cast<int>(rng() % 106);
      const size_t k = rng() % nkeys;
      const int16_t kn = static_cast<int16_t>(t + 1 + k);
      if (op < 30) {  // add, sometimes reusing a stored record's keys
        std::string r = random_record();
        auto ex = pick_existing();
        if (ex && rng() % 4 == 0)
          for (auto& ks : cfg.keys)
            for (auto [off, len] : ks.segments) r.replace(off, len, ex->second, off, len);
        // Now and then the keys of a deleted record, whose unique values
        // are free again.
        if (!m.deleted.empty() && rng() % 3 == 0) {
          auto gone = m.deleted.begin();
          std::advance(gone, rng() % m.deleted.size());
          for (auto& ks : cfg.keys)
            for (auto [off, len] : ks.segments) r.replace(off, len, gone->second, off, len);
        }
        int16_t st = ADDREC(t, r.data());
        if (m.UniqueClash(r, 0)) {
          ASSERT_EQ(st, ISAM_DUPLICATE_KEY);
        } else {
          ASSERT_EQ(st, ISAM_OK);
          m.records[m.next_id] = r;
          m.current = m.next_id++;
          m.current_deleted = false;
        }
      } else if (op < 42) {  // rewrite the current record
        std::string r = m.current ? m.CurrentImage() : random_record();
        // Change some bytes; keyed bytes now and then.
        for (int i = 0; i < 3; ++i) r[rng() % L] = static_cast<char>(rng() % 256);
        if (rng() % 3 == 0) {
          auto& ks = cfg.keys[rng() % nkeys];
          auto [off, len] = ks.segments[0];
          r[off + rng() % len] = static_cast<char>(rng() % static_cast<unsigned>(cfg.value_range));
        }
        int16_t st = RWTREC(t, r.data());
        if (!m.current || m.current_deleted) {
          ASSERT_EQ(st, ISAM_NO_CURRENT);
        } else if (m.UniqueClash(r, *m.current)) {
          ASSERT_EQ(st, ISAM_DUPLICATE_KEY);
        } else {
          ASSERT_EQ(st, ISAM_OK);
          m.records[*m.current] = r;
        }
      } else if (op < 52) {  // exact read
        auto ex = pick_existing();
        std::string key =
            ex && rng() % 4 != 0 ? m.KeyOf(k, ex->second, 0) : m.KeyOf(k, random_record(), 0);
        int16_t st = EQLREC(kn, key.data(), buf.data());
        std::optional<uint32_t> want;
        for (auto& [kv, id] : m.Entries(k)) {
          if (kv.compare(0, m.ValueLength(k), key, 0, m.ValueLength(k)) == 0 && kv >= key) {
            want = id;
            break;
          }
        }
        expect_read(st, want, "EQLREC");
      } else if (op < 60) {  // greater or equal
        std::string key = m.KeyOf(k, random_record(), 0);
        int16_t st = GTEREC(kn, key.data(), buf.data());
        auto e = m.Entries(k);
        auto it = e.lower_bound(key);
        expect_read(st, it == e.end() ? std::nullopt : std::optional<uint32_t>(it->second),
                    "GTEREC");
      } else if (op < 66) {  // first
        int16_t st = FRSREC(kn, buf.data());
        auto e = m.Entries(k);
        expect_read(st, e.empty() ? std::nullopt : std::optional<uint32_t>(e.begin()->second),
                    "FRSREC");
      } else if (op < 82) {  // next
        int16_t st = NXTREC(kn, buf.data());
        if (!m.current) {
          ASSERT_EQ(st, ISAM_NO_CURRENT);
          continue;
        }
        auto e = m.Entries(k);
        auto it = e.upper_bound(m.KeyOf(k, m.CurrentImage(), *m.current));
        expect_read(st, it == e.end() ? std::nullopt : std::optional<uint32_t>(it->second),
                    "NXTREC");
      } else if (op < 87) {  // start a set
        auto ex = pick_existing();
        std::string key = ex ? m.KeyOf(k, ex->second, 0) : m.KeyOf(k, random_record(), 0);
        size_t sig = 1 + rng() % key.size();
        int16_t st = FRSSET(kn, key.data(), buf.data(), static_cast<int16_t>(sig));
        std::string prefix = key.substr(0, sig);
        m.sets[k] = prefix;
        std::optional<uint32_t> want;
        auto e = m.Entries(k);
        auto it = e.lower_bound(prefix);
        if (it != e.end() && it->first.compare(0, sig, prefix) == 0) want = it->second;
        expect_read(st, want, "FRSSET");
      } else if (op < 96) {  // next in set
        int16_t st = NXTSET(kn, buf.data());
        if (!m.sets[k] || !m.current) {
          ASSERT_EQ(st, ISAM_NO_CURRENT);
          continue;
        }
        auto e = m.Entries(k);
        auto it = e.upper_bound(m.KeyOf(k, m.CurrentImage(), *m.current));
        std::optional<uint32_t> want;
        if (it != e.end() && it->first.compare(0, m.sets[k]->size(), *m.sets[k]) == 0)
          want = it->second;
        expect_read(st, want, "NXTSET");
      } else if (op < 99) {  // close and reopen the table
        ASSERT_EQ(CLIFIL(&def_), ISAM_OK);
        ASSERT_EQ(ADDREC(t, buf.data()), ISAM_NOT_OPEN);
        ASSERT_EQ(OPNIFILX(&def_, ".dat", ".idx", nullptr), ISAM_OK);
        m.current.reset();
        m.sets.assign(nkeys, std::nullopt);
        ASSERT_EQ(def_.table_number, t);
      } else if (op < 100) {  // stop the engine and start again
        ASSERT_EQ(CLISAM(), ISAM_OK);
        ASSERT_EQ(FRSREC(kn, buf.data()), ISAM_NOT_STARTED);
        ASSERT_EQ(isam::testing::StartEngine(), ISAM_OK);
        ASSERT_EQ(OPNIFILX(&def_, ".dat", ".idx", nullptr), ISAM_OK);
        m.current.reset();
        m.sets.assign(nkeys, std::nullopt);
      } else if (op < 104) {  // delete the current record
        int16_t st = DELREC(t);
        if (!m.current || m.current_deleted) {
          ASSERT_EQ(st, ISAM_NO_CURRENT);
        } else {
          ASSERT_EQ(st, ISAM_OK);
          m.deleted[*m.current] = m.records.at(*m.current);
          m.records.erase(*m.current);
          m.current_deleted = true;
        }
      } else {  // compact the data file, or rebuild the index from it
        ASSERT_EQ(op == 104 ? isam_compact(t) : isam_rebuild_index(t), ISAM_OK);
        m.current.reset();
        m.sets.assign(nkeys, std::nullopt);
      }
    }
    ASSERT_EQ(isam_verify(t, nullptr, nullptr), ISAM_OK);
    isam_table_info info{};
    ASSERT_EQ(isam_get_table_info(t, &info), ISAM_OK);
    ASSERT_EQ(info.records, m.records.size());
    ASSERT_EQ(CLIFIL(&def_), ISAM_OK);
  }
}

const Config kConfigs[] = {
    // A unique 4-byte key and a 2-byte key with many duplicates.
    {"small", 32, {{{{0, 4}}, false}, {{{4, 2}}, true}}, 4, 32u << 20},
    // Chunk-map-like: 16-byte unique key and a 4-byte duplicate key, with a
    // cache of a few pages so pages are evicted and read back.
    {"tiny_cache", 56, {{{{4, 16}}, false}, {{{4, 4}}, true}}, 3, 6 * 4096},
    // Long keys (a 256-byte name with and without a prefix) and a key of
    // two segments.
    {"long_keys",
     340,
     {{{{4, 4}}, false}, {{{68, 256}}, true}, {{{60, 264}}, true}, {{{10, 2}, {0, 2}}, false}},
     4,
     16 * 4096},
};

INSTANTIATE_TEST_SUITE_P(Configs, IsamModelTest, ::testing::ValuesIn(kConfigs),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
