/*
 * Turns a caller's table definition into a checked schema, stores that schema as bytes and reads
 * it back, and cuts key values out of records by it. FromDefinition and Decode both enforce the
 * segment and key length rules, because BuildKey checks nothing itself. Both fill a local schema
 * and move it out only at the end, so a failure leaves the caller's object as it was.
 */
#include "util/schema.h"

#include <cstring>

#include "util/coding.h"

namespace isam {

Status TableSchema::FromDefinition(const ifil& def, TableSchema* out) {
  auto bad = [](const std::string& why) { return Status::Error(ISAM_BAD_DEFINITION, why); };
  if (def.record_length == 0) return bad("record length is 0");
  if (def.key_count < 0 || def.key_count > ISAM_MAX_KEYS) return bad("key count out of range");
  if (def.key_count > 0 && def.keys == nullptr) return bad("no key definitions");
  TableSchema s;
  s.record_length = def.record_length;
  for (int k = 0; k < def.key_count; ++k) {
    const isam_keydef& kd = def.keys[k];
    std::string where = "key " + std::to_string(k + 1) + ": ";
    if (kd.key_type != 0) return bad(where + "unsupported key type");
    if (kd.duplicates != 0 && kd.duplicates != 1) return bad(where + "bad duplicates flag");
    if (kd.null_key != 0) return bad(where + "null-key suppression is not supported");
    if (kd.segment_count < 1 || kd.segment_count > ISAM_MAX_SEGMENTS)
      return bad(where + "segment count out of range");
    if (kd.segments == nullptr) return bad(where + "no segments");
    if (kd.index_name != nullptr || kd.index_file != nullptr || kd.collation != nullptr ||
        kd.pad_byte != nullptr)
      return bad(where +
                 "named indexes, own index files, collations and pad bytes are not supported");
    KeySchema ks;
    ks.duplicates = kd.duplicates == 1;
    uint32_t total = 0;
    for (int g = 0; g < kd.segment_count; ++g) {
      const isam_segdef& sd = kd.segments[g];
      if (sd.mode != 0) return bad(where + "unsupported segment mode");
      if (sd.length == 0) return bad(where + "empty segment");
      // A segment may end exactly at the record's end: in a 100-byte record, offset 90 with length
      // 10 passes, with length 11 it fails.
      if (uint32_t{sd.offset} + sd.length > def.record_length)
        return bad(where + "segment lies outside the record");
      ks.segments.push_back({sd.offset, sd.length});
      total += sd.length;
    }
    if (ks.duplicates) total += ISAM_DUPLICATE_SUFFIX;
    // The caller must state the length the segments add up to: 10 and 6 bytes need 16 in a unique
    // key, and ISAM_DUPLICATE_SUFFIX more with duplicates. Testing for <= 0 first keeps a negative
    // length from turning into a large unsigned one.
    if (kd.key_length <= 0 || static_cast<uint32_t>(kd.key_length) != total)
      return bad(where + "key length " + std::to_string(kd.key_length) +
                 " does not equal the segments' length " + std::to_string(total));
    if (total > ISAM_MAX_KEY_LENGTH) return bad(where + "key too long");
    ks.length = static_cast<uint16_t>(total);
    s.keys.push_back(std::move(ks));
  }
  *out = std::move(s);
  return Status::OK();
}

std::string TableSchema::Encode() const {
  std::string out(EncodedLength(), '\0');
  EncodeTo(reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Must agree with what EncodeTo writes: two keys of one and three segments take 6 + 8 + 16 = 30
// bytes.
size_t TableSchema::EncodedLength() const {
  size_t n = 6;
  for (const KeySchema& k : keys) n += 4 + 4 * k.segments.size();
  return n;
}

// The caller provides EncodedLength() bytes. Six bytes hold the record length and key count; each
// key then has a four-byte head, with its segment count last, followed by four bytes per segment.
void TableSchema::EncodeTo(uint8_t* out) const {
  PutU32(out, record_length);
  PutU16(out + 4, static_cast<uint16_t>(keys.size()));
  out += 6;
  for (const KeySchema& k : keys) {
    PutU16(out, k.length);
    out[2] = k.duplicates ? 1 : 0;
    out[3] = static_cast<uint8_t>(k.segments.size());
    out += 4;
    for (const SegmentSchema& g : k.segments) {
      PutU16(out, g.offset);
      PutU16(out + 2, g.length);
      out += 4;
    }
  }
}

// Takes the bytes as possibly damaged: each read is preceded by a check that enough bytes remain,
// and counts are checked before they drive a loop. Bytes after the last key are ignored.
Status TableSchema::Decode(const uint8_t* p, size_t n, TableSchema* out) {
  auto corrupt = [] { return Status::Corrupt("table schema in header"); };
  if (n < 6) return corrupt();
  TableSchema s;
  s.record_length = GetU32(p);
  uint16_t count = GetU16(p + 4);
  if (count > ISAM_MAX_KEYS || s.record_length == 0 || s.record_length > ISAM_MAX_RECORD_LENGTH)
    return corrupt();
  size_t pos = 6;
  for (uint16_t k = 0; k < count; ++k) {
    if (pos + 4 > n) return corrupt();
    KeySchema ks;
    ks.length = GetU16(p + pos);
    ks.duplicates = p[pos + 2] != 0;
    uint8_t segs = p[pos + 3];
    pos += 4;
    if (segs == 0 || segs > ISAM_MAX_SEGMENTS) return corrupt();
    uint32_t total = 0;
    for (uint8_t g = 0; g < segs; ++g) {
      if (pos + 4 > n) return corrupt();
      SegmentSchema sg{GetU16(p + pos), GetU16(p + pos + 2)};
      pos += 4;
      if (sg.length == 0 || uint32_t{sg.offset} + sg.length > s.record_length) return corrupt();
      total += sg.length;
      ks.segments.push_back(sg);
    }
    if (ks.duplicates) total += ISAM_DUPLICATE_SUFFIX;
    // The stored length must equal the recomputed one, since callers size key buffers by it while
    // BuildKey writes by the segments.
    if (total != ks.length || total > ISAM_MAX_KEY_LENGTH) return corrupt();
    s.keys.push_back(std::move(ks));
  }
  *out = std::move(s);
  return Status::OK();
}

// Joins the segments in definition order, not record order. `out` must have room for the key's
// full length, suffix included. A unique key ignores record_id; with duplicates, record 258 ends
// the value with bytes 0, 0, 1, 2, which keeps entries of equal segments distinct.
void TableSchema::BuildKey(size_t k, const uint8_t* record, uint32_t record_id,
                           uint8_t* out) const {
  const KeySchema& ks = keys[k];
  size_t pos = 0;
  for (const SegmentSchema& g : ks.segments) {
    std::memcpy(out + pos, record + g.offset, g.length);
    pos += g.length;
  }
  if (ks.duplicates) PutBE32(out + pos, record_id);
}

}  // namespace isam
