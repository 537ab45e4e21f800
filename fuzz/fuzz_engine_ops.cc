// Fuzz target: the input as a sequence of engine operations on one table,
// each checked against a plain in-memory model of the table.
//
// The table: 12-byte records, key 1 unique over bytes 0-1, key 2 with
// duplicates over byte 2 (so values collide often).  Each operation takes
// one byte of the input for its kind and the bytes after it for its
// arguments: adds (refused when key 1 repeats), rewrites and deletes of
// the current record, exact and greater-or-equal reads, first and next, set starts and
// set walks, closes and reopens, sync points, compactions and index
// rebuilds.  Any answer that differs from the model traps.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "api/engine.h"
#include "fuzz_dir.h"
#include "isam.h"
#include "support/start_engine.h"

namespace {

constexpr uint16_t kLength = 12;
constexpr int kKeys = 2;

// Hands out the input byte by byte and yields 0 once it is used up, so an operation cut off by the
// end of the input still gets all its arguments and nothing is read past the buffer.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return i_ >= n_; }
  uint8_t Byte() { return i_ < n_ ? d_[i_++] : 0; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t i_ = 0;
};

// What the table should hold and where the engine should stand. When current is set, its image is
// in records, or in deleted if current_deleted is true. Record numbers start at 1 and are not
// reused after a delete, which fixes the order of equal values in key 2.
struct Model {
  std::map<uint32_t, std::string> records;  // by record number
  // Kept because a walk can go on from a deleted record: its old key still says where the next
  // entry lies.
  std::map<uint32_t, std::string> deleted;  // by record number, the last image
  uint32_t next = 1;
  std::optional<uint32_t> current;
  bool current_deleted = false;  // current is a deleted record's position
  // For each key, the prefix given to the last set start, kept even if no record matched it.
  std::optional<std::string> sets[kKeys];

  // Builds the bytes the index orders by. Key 2 appends the record number high byte first, so byte
  // order agrees with number order: value 2 in record 258 gives 02 00 00 01 02.
  static std::string KeyOf(int k, const std::string& r, uint32_t id) {
    if (k == 0) return r.substr(0, 2);
    std::string v = r.substr(2, 1);
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<char>(id >> s));
    return v;
  }
  std::map<std::string, uint32_t> Entries(int k) const {
    std::map<std::string, uint32_t> m;
    for (auto& [id, r] : records) m.emplace(KeyOf(k, r, id), id);
    return m;
  }
  // Says whether another record already has r's key 1. An add passes 0 as self, which no record
  // has; a rewrite passes its own number, so keeping its key is no clash.
  bool Clash(const std::string& r, uint32_t self) const {
    for (auto& [id, o] : records)
      if (id != self && o.compare(0, 2, r, 0, 2) == 0) return true;
    return false;
  }
  const std::string& CurrentImage() const {
    return current_deleted ? deleted.at(*current) : records.at(*current);
  }
  void Forget() {
    current.reset();
    current_deleted = false;
    for (auto& s : sets) s.reset();
  }
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The engine's answer to a read that the model answers with `want`.
void ExpectRead(Model& m, int16_t st, const std::string& got, std::optional<uint32_t> want) {
  // A read that finds nothing leaves the model's position alone, so a later next continues from
  // the old record.
  if (!want) {
    Check(st == ISAM_NO_RECORD);
    return;
  }
  Check(st == ISAM_OK);
  Check(got == m.records.at(*want));
  m.current = *want;
  m.current_deleted = false;
}

// The entry after the current record in key k, whichever key that record was reached by.
// upper_bound needs only the current key's value, not its presence, so this works after a delete
// too. The caller must have checked that current is set.
std::optional<uint32_t> After(const Model& m, int k) {
  auto e = m.Entries(k);
  auto it = e.upper_bound(Model::KeyOf(k, m.CurrentImage(), *m.current));
  if (it == e.end()) return std::nullopt;
  return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::SmallCache();
  static isam_segdef segs[kKeys] = {{0, 2, 0}, {2, 1, 0}};
  static isam_keydef keys[kKeys] = {
      {2, 0, 0, 0, 0, 1, &segs[0], nullptr, nullptr, nullptr, nullptr},
      {5, 0, 1, 0, 0, 1, &segs[1], nullptr, nullptr, nullptr, nullptr}};
  // Static because def keeps a pointer into this string from one input to the next.
  static std::string path = fuzzing::Dir() + "/ops";
  static ifil def = {path.data(), -1,   kLength,          4096, ISAM_MODE_SHARED,
                     kKeys,       4096, ISAM_MODE_SHARED, keys, nullptr,
                     nullptr,     0};

  // Each input starts on a new table, so the files an earlier input left behind must go before the
  // create.
  fuzzing::Remove(path + ".dat");
  fuzzing::Remove(path + ".idx");
  Check(isam::testing::StartEngine() == ISAM_OK);
  Check(CREIFILX(&def, ".dat", ".idx", 0, nullptr, nullptr) == ISAM_OK);
  Model m;
  Input in(data, size);
  std::string buf(kLength, '\0');
  // Uses four input bytes. The masks leave 4 x 8 = 32 values for key 1 and 4 for key 2, so that
  // clashes, equal values and hits are frequent; the fourth byte only varies the content.
  auto record = [&] {
    std::string r(kLength, '\0');
    r[0] = static_cast<char>(in.Byte() & 3);
    r[1] = static_cast<char>(in.Byte() & 7);
    r[2] = static_cast<char>(in.Byte() & 3);
    r[3] = static_cast<char>(in.Byte());
    return r;
  };
  // Closing drops the position and the sets but not the records, so the model forgets just those
  // and keeps counting record numbers.
  auto reopen = [&] {
    Check(CLIFIL(&def) == ISAM_OK);
    Check(OPNIFILX(&def, ".dat", ".idx", nullptr) == ISAM_OK);
    m.Forget();
  };

  for (int steps = 0; !in.empty() && steps < 400; ++steps) {
    // Read again at each step, since a reopen may have given the table another number.
    const int16_t t = def.table_number;
    const uint8_t op = in.Byte();
    // The same byte picks the operation and the key: 20 is 0x14, so 20 % 12 = 8 starts a set and
    // bit 4 chooses key 2.
    const int k = (op >> 4) & 1;
    const auto kn = static_cast<int16_t>(t + 1 + k);
    switch (op % 12) {
      case 0:
      case 1:
      case 2: {
        std::string r = record();
        const int16_t st = ADDREC(t, r.data());
        // A refused add must change nothing, so the model keeps its records and its position.
        if (m.Clash(r, 0)) {
          Check(st == ISAM_DUPLICATE_KEY);
        } else {
          Check(st == ISAM_OK);
          m.records[m.next] = r;
          m.current = m.next++;
          m.current_deleted = false;
        }
        break;
      }
      case 3: {
        // Among the values that reach this case, 3 rewrites and 135 deletes.
        if (op >= 128) {  // delete instead of rewrite
          const int16_t st = DELREC(t);
          if (!m.current || m.current_deleted) {
            Check(st == ISAM_NO_CURRENT);
          } else {
            Check(st == ISAM_OK);
            // The image is saved before the erase, and current stays on the deleted record so that
            // next can go on from there.
            m.deleted[*m.current] = m.records.at(*m.current);
            m.records.erase(*m.current);
            m.current_deleted = true;
          }
          break;
        }
        std::string r = record();
        const int16_t st = RWTREC(t, r.data());
        if (!m.current || m.current_deleted) {
          Check(st == ISAM_NO_CURRENT);
        } else if (m.Clash(r, *m.current)) {
          Check(st == ISAM_DUPLICATE_KEY);
        } else {
          Check(st == ISAM_OK);
          // The position follows the new image: if the rewrite changed a key, the next read in
          // that key starts from the new value.
          m.records[*m.current] = r;
        }
        break;
      }
      case 4:
      case 5: {
        // Record number 0 sorts before every real one, so lower_bound lands on the first record
        // with the value: 01 00 00 00 00 comes before 01 00 00 00 07.
        std::string key = Model::KeyOf(k, record(), 0);
        const bool exact = op % 12 == 4;
        const int16_t st =
            exact ? EQLREC(kn, key.data(), buf.data()) : GTEREC(kn, key.data(), buf.data());
        auto e = m.Entries(k);
        auto it = e.lower_bound(key);
        std::optional<uint32_t> want;
        // An exact read compares the value only; with the suffix included, key 2 would never
        // match.
        const size_t value_length = k == 0 ? 2 : 1;
        if (it != e.end() &&
            (!exact || it->first.compare(0, value_length, key, 0, value_length) == 0))
          want = it->second;
        ExpectRead(m, st, buf, want);
        break;
      }
      case 6: {
        const int16_t st = FRSREC(kn, buf.data());
        auto e = m.Entries(k);
        ExpectRead(m, st, buf,
                   e.empty() ? std::nullopt : std::optional<uint32_t>(e.begin()->second));
        break;
      }
      case 7: {
        const int16_t st = NXTREC(kn, buf.data());
        if (!m.current) {
          Check(st == ISAM_NO_CURRENT);
          break;
        }
        ExpectRead(m, st, buf, After(m, k));
        break;
      }
      case 8: {
        std::string key = Model::KeyOf(k, record(), 0);
        // From 1 byte up to the whole key. For key 2 a byte of 7 gives 1 + 7 % 5 = 3, the value
        // and two suffix bytes; all 5 bytes include record number 0 and so match nothing.
        const size_t sig = 1 + in.Byte() % key.size();
        const int16_t st = FRSSET(kn, key.data(), buf.data(), static_cast<int16_t>(sig));
        const std::string prefix = key.substr(0, sig);
        // Set before the outcome is known: a set start that finds nothing still counts as started
        // for the next set read.
        m.sets[k] = prefix;
        auto e = m.Entries(k);
        auto it = e.lower_bound(prefix);
        std::optional<uint32_t> want;
        if (it != e.end() && it->first.compare(0, sig, prefix) == 0) want = it->second;
        ExpectRead(m, st, buf, want);
        break;
      }
      case 9: {
        const int16_t st = NXTSET(kn, buf.data());
        if (!m.sets[k] || !m.current) {
          Check(st == ISAM_NO_CURRENT);
          break;
        }
        // Other operations may have moved the position out of the set. Just the one entry after it
        // is tested against the prefix; the walk does not skip ahead to the set.
        std::optional<uint32_t> want = After(m, k);
        if (want &&
            Model::KeyOf(k, m.records.at(*want), *want).compare(0, m.sets[k]->size(), *m.sets[k]) !=
                0)
          want.reset();
        ExpectRead(m, st, buf, want);
        break;
      }
      case 10:
        reopen();
        break;
      case 11: {
        const uint8_t what = in.Byte() % 3;
        if (what == 0) {
          Check(isam_sync(t) == ISAM_OK);
        } else {
          // The model keeps its record numbers through both, so equal values of key 2 must come
          // back in the same order afterwards.
          Check((what == 1 ? isam_compact(t) : isam_rebuild_index(t)) == ISAM_OK);
          reopen();
        }
        break;
      }
    }
  }
  // Checks the whole table at the end, which catches index or count damage that no read of this
  // input happened to touch.
  Check(isam_verify(def.table_number, nullptr, nullptr) == ISAM_OK);
  isam_table_info info{};
  Check(isam_get_table_info(def.table_number, &info) == ISAM_OK);
  Check(info.records == m.records.size());
  Check(CLISAM() == ISAM_OK);
  return 0;
}
