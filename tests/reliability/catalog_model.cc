/*
 * Builds record images from a table's layout and uses them as the reference when records are read
 * back. A TableShape fixes where the keys and the tag lie, MakeImage derives the bytes from it,
 * and ParseImage recognises a record by rebuilding it from its own tag. ReadState and CheckTable
 * rest on that pair: one collects versions, the other compares walks, sets and exact reads with a
 * TableModel. Both need an open table and the shape of its own definition.
 */
#include "reliability/catalog_model.h"

#include <algorithm>
#include <cstring>

namespace reliability {
namespace {

uint64_t Mix(uint64_t a, uint64_t b) {
  Rng r(a * 0x100000001B3ull ^ (b + 0x632BE59BD9B4E019ull));
  return r.Next();
}

// Most significant byte first, so comparing keys byte by byte agrees with numeric order: 255 is 00
// 00 00 FF and sorts before 256, 00 00 01 00.
void PutBigEndian(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

std::string Hex(const std::string& s, size_t max = 24) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    // The cast keeps bytes of 0x80 and above from giving a negative index where char is signed.
    out.push_back(d[static_cast<uint8_t>(s[i]) >> 4]);
    out.push_back(d[static_cast<uint8_t>(s[i]) & 15]);
  }
  return out;
}

std::string Status(const char* what, int16_t st) {
  return std::string(what) + " returned " + std::to_string(st) + " (" + isam_status_text(st) + ")";
}

struct Finding {
  std::string text;
  int count = 0;
};
void CollectFinding(const isam_finding* f, void* context) {
  auto* out = static_cast<Finding*>(context);
  if (out->count++ < 3) {
    out->text += std::string(" [") + (f->file ? f->file : "?") + " @" +
                 std::to_string(f->location) + ": " + (f->message ? f->message : "?") + "]";
  }
}

}  // namespace

TableShape TableShape::From(int table, const ifil& d) {
  TableShape s;
  s.table = table;
  s.record_length = d.record_length;
  for (int k = 0; k < d.key_count; ++k) {
    KeyShape ks;
    ks.offset = d.keys[k].segments[0].offset;
    ks.length = d.keys[k].segments[0].length;
    ks.key_length = static_cast<uint16_t>(d.keys[k].key_length);
    ks.duplicates = d.keys[k].duplicates != 0;
    s.keys.push_back(ks);
  }
  // Takes the first multiple of 4 whose 8 bytes overlap no key. With a 56-byte record and keys at
  // 4..19 and 4..7, offsets 0 to 16 each touch a key, so the tag goes to 20.
  for (uint32_t o = 0; o + 8 <= s.record_length; o += 4) {
    bool free = true;
    for (auto& k : s.keys)
      if (o < k.offset + k.length && k.offset < o + 8) free = false;
    if (free) {
      s.tag_offset = static_cast<uint16_t>(o);
      break;
    }
  }
  return s;
}

// Later writes overwrite earlier ones, so their order is part of the format. All draws come from
// one generator: adding or reordering one changes the bytes ParseImage expects.
std::string MakeImage(const TableShape& shape, uint32_t number, uint32_t version) {
  std::string img(shape.record_length, '\0');
  auto* p = reinterpret_cast<uint8_t*>(img.data());
  Rng r(Mix(Mix(static_cast<uint64_t>(shape.table), number), version));
  for (size_t i = 0; i < img.size(); i += 8) {
    uint64_t v = r.Next();
    std::memcpy(p + i, &v, std::min<size_t>(8, img.size() - i));
  }
  // Keys with duplicates, longest first, so a shorter key that overlaps a
  // longer one keeps its own small value.
  std::vector<size_t> dups;
  for (size_t k = 0; k < shape.keys.size(); ++k)
    if (shape.keys[k].duplicates) dups.push_back(k);
  std::stable_sort(dups.begin(), dups.end(),
                   [&](size_t a, size_t b) { return shape.keys[a].length > shape.keys[b].length; });
  for (size_t k : dups) {
    const KeyShape& ks = shape.keys[k];
    // With keys of 264 and 8 bytes at offset 60 and one of 256 at 68, the longest is cleared first
    // and the other two then set their own first bytes. The 264-byte key so takes up to nine
    // values, the others three.
    std::memset(p + ks.offset, 0, ks.length);
    p[ks.offset] = static_cast<uint8_t>(1 + r.Below(3));
  }
  // Follows the keys with duplicates, whose clearing could otherwise wipe out a number. A unique
  // key shorter than 4 bytes gets none.
  for (const KeyShape& ks : shape.keys)
    if (!ks.duplicates && ks.length >= 4) PutBigEndian(p + ks.offset + ks.length - 4, number);
  std::memcpy(p + shape.tag_offset, &number, 4);
  std::memcpy(p + shape.tag_offset + 4, &version, 4);
  return img;
}

bool ParseImage(const TableShape& shape, const uint8_t* image, uint32_t* number,
                uint32_t* version) {
  std::memcpy(number, image + shape.tag_offset, 4);
  std::memcpy(version, image + shape.tag_offset + 4, 4);
  // Record numbers start at 1, so a zeroed buffer is rejected here. The outputs are already
  // written, so they mean something only when the result is true.
  if (*number == 0) return false;
  std::string want = MakeImage(shape, *number, *version);
  return std::memcmp(want.data(), image, want.size()) == 0;
}

std::string KeyValue(const TableShape& shape, size_t k, const std::string& image, uint32_t number) {
  const KeyShape& ks = shape.keys[k];
  std::string v = image.substr(ks.offset, ks.length);
  // The suffix orders equal values by record number: records 5 and 9 with the same segment bytes
  // end in 00 00 00 05 and 00 00 00 09.
  if (ks.duplicates) {
    uint8_t suffix[4];
    PutBigEndian(suffix, number);
    v.append(reinterpret_cast<char*>(suffix), 4);
  }
  return v;
}

std::string ReadState(int16_t t, const TableShape& shape, TableState* state) {
  state->clear();
  std::string buf(shape.record_length, '\0');
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  // Key 1 is addressed as the table number plus one. ISAM_NO_RECORD on this first read passes with
  // an empty state.
  int16_t st = FRSREC(static_cast<int16_t>(t + 1), p);
  uint64_t steps = 0;
  while (st == ISAM_OK) {
    uint32_t number, version;
    if (!ParseImage(shape, p, &number, &version))
      return "key 1 walk delivered a damaged or foreign image after " + std::to_string(steps) +
             " records";
    if (!state->emplace(number, version).second)
      return "key 1 walk delivered record " + std::to_string(number) + " twice";
    if (++steps > 10'000'000) return "key 1 walk does not end";
    st = NXTREC(static_cast<int16_t>(t + 1), p);
  }
  if (st != ISAM_NO_RECORD) return Status("key 1 walk", st);
  return {};
}

std::string CheckTable(int16_t t, const TableShape& shape, const TableModel& model,
                       uint64_t* verified) {
  Finding findings;
  int16_t st = isam_verify(t, CollectFinding, &findings);
  if (st != ISAM_OK) return Status("isam_verify", st) + findings.text;
  isam_table_info info;
  st = isam_get_table_info(t, &info);
  if (st != ISAM_OK) return Status("isam_get_table_info", st);
  const uint32_t n = model.count();  // numbers given out, deleted ones included
  const uint32_t live = model.live_count();
  if (info.records != live)
    return "table holds " + std::to_string(info.records) + " records, expected " +
           std::to_string(live);

  std::vector<std::string> images(n);
  // A deleted record's slot stays an empty string, so check that a record is live before using its
  // image.
  for (uint32_t i = 0; i < n; ++i)
    if (model.live(i + 1)) images[i] = MakeImage(shape, i + 1, model.versions[i]);

  std::string buf(shape.record_length, '\0');
  auto* p = reinterpret_cast<uint8_t*>(buf.data());
  for (size_t k = 0; k < shape.keys.size(); ++k) {
    const auto kn = static_cast<int16_t>(t + 1 + static_cast<int16_t>(k));
    const std::string where = "key " + std::to_string(k + 1) + " walk: ";
    std::vector<bool> seen(n + 1, false);
    std::string last;
    uint32_t walked = 0;
    for (st = FRSREC(kn, p); st == ISAM_OK; st = NXTREC(kn, p)) {
      uint32_t number, version;
      if (!ParseImage(shape, p, &number, &version))
        return where + "damaged image after " + std::to_string(walked) + " records";
      // The range test comes first because seen and the model's versions are indexed by this
      // number below.
      if (number > n || seen[number])
        return where + "record " + std::to_string(number) + " unexpected or repeated";
      if (!model.live(number))
        return where + "deleted record " + std::to_string(number) + " delivered";
      if (version != model.versions[number - 1])
        return where + "record " + std::to_string(number) + " has version " +
               std::to_string(version) + ", expected " + std::to_string(model.versions[number - 1]);
      seen[number] = true;
      std::string kv = KeyValue(shape, k, buf, number);
      // Strictly less also holds for keys with duplicates, since KeyValue's suffix makes equal
      // segments differ.
      if (walked > 0 && !(last < kv))
        return where + "out of order at record " + std::to_string(number) + ": " + Hex(last) +
               " then " + Hex(kv);
      last = std::move(kv);
      ++walked;
    }
    if (st != ISAM_NO_RECORD) return where + Status("NXTREC", st);
    // No record was repeated and each was live, so equal counts prove that none was missed.
    if (walked != live)
      return where + std::to_string(walked) + " entries for " + std::to_string(live) + " records";

    if (!shape.keys[k].duplicates || live == 0) continue;
    // Sets: the records of a value, in record-number order.
    std::map<std::string, std::vector<uint32_t>> groups;
    for (uint32_t i = 0; i < n; ++i)
      if (model.live(i + 1))
        groups[images[i].substr(shape.keys[k].offset, shape.keys[k].length)].push_back(i + 1);
    // Stored values of these keys start with 1, 2 or 3, so no record has this one. It sorts last,
    // and its walk must end without delivering anything.
    groups[std::string(1, '\xEE') + std::string(shape.keys[k].length - 1, '\0')];  // empty set
    int tried = 0;
    for (auto& [value, members] : groups) {
      if (++tried > 6) break;
      // The buffer has the full key length, while the length given to FRSSET covers the value
      // without its suffix.
      std::string key = value + std::string(4, '\0');
      size_t got = 0;
      for (st = FRSSET(kn, key.data(), p, static_cast<int16_t>(value.size())); st == ISAM_OK;
           st = NXTSET(kn, p), ++got) {
        uint32_t number, version;
        if (!ParseImage(shape, p, &number, &version) || got >= members.size() ||
            members[got] != number)
          return where + "set of " + Hex(value) + " delivered a wrong record at position " +
                 std::to_string(got);
      }
      if (st != ISAM_NO_RECORD) return where + Status("set walk", st);
      if (got != members.size())
        return where + "set of " + Hex(value) + " delivered " + std::to_string(got) + " of " +
               std::to_string(members.size()) + " records";
    }
  }

  // Exact reads by the unique key, spread over the table: a deleted
  // record's value finds nothing (it is free, and no record took it).
  const uint32_t step = n > 256 ? n / 256 : 1;
  // Up to 511 numbers each one is read; 1000 give a step of 3 and 334 reads.
  for (uint32_t i = 0; i < n; i += step) {
    const bool deleted = !model.live(i + 1);
    // A deleted record has no stored image, so its key is rebuilt from version 0. The record
    // number in its last bytes keeps it apart from the key of any live record.
    std::string key = KeyValue(shape, 0, deleted ? MakeImage(shape, i + 1, 0) : images[i], i + 1);
    st = EQLREC(static_cast<int16_t>(t + 1), key.data(), p);
    if (deleted) {
      if (st != ISAM_NO_RECORD)
        return "EQLREC of deleted record " + std::to_string(i + 1) + ": " + Status("", st);
      continue;
    }
    if (st != ISAM_OK) return "EQLREC of record " + std::to_string(i + 1) + ": " + Status("", st);
    if (buf != images[i]) return "EQLREC of record " + std::to_string(i + 1) + ": wrong bytes";
  }
  *verified += live;
  return {};
}

CatalogModel::CatalogModel(const Catalog& catalog) {
  // The definitions must be filled in already, as they are read here. The models start without
  // records.
  for (int t = 0; t < kTables; ++t) shapes[t] = TableShape::From(t, *catalog.tables[t]);
}

std::string CatalogModel::CheckAll(const Catalog& catalog, uint64_t* verified) const {
  for (int t = 0; t < kTables; ++t) {
    // Stops at the first table that fails; such a table adds nothing to the verified count, which
    // otherwise adds up over the tables.
    std::string err = CheckTable(catalog.number(t), shapes[t], tables[t], verified);
    if (!err.empty()) return std::string(kTableFiles[t].name) + ": " + err;
  }
  return {};
}

}  // namespace reliability
