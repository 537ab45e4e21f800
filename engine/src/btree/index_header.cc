// Encoding and decoding of the index header (layout in index_header.h).
#include "btree/index_header.h"

#include <cstring>

#include "util/coding.h"
#include "util/crc32c.h"

namespace isam {
namespace {

constexpr char kMagic[8] = {'D', 'R', 'C', 'I', 'D', 'X', '0', '1'};
constexpr size_t kTreesOffset = 72;
constexpr size_t kTreeEntrySize = 24;
constexpr size_t kCheckpointOffset = kTreesOffset + kTreeEntrySize * ISAM_MAX_KEYS;
constexpr size_t kSchemaOffsetV1 = kCheckpointOffset;
constexpr size_t kSchemaOffset = kCheckpointOffset + 32;
constexpr size_t kCrcOffset = kIndexPageSize - 4;

}  // namespace

void IndexHeader::Encode(uint8_t* p) const {
  std::memset(p, 0, kIndexPageSize);
  std::memcpy(p, kMagic, 8);
  PutU32(p + 8, kIndexFormatVersion);
  PutU32(p + 12, kIndexPageSize);
  std::memcpy(p + 16, pairing_id, kIndexPairingIdLength);
  p[32] = clean ? 1 : 0;
  PutU32(p + 36, static_cast<uint32_t>(schema.EncodedLength()));
  PutU64(p + 40, mark.slot_count);
  PutU64(p + 48, mark.last_sequence);
  PutU64(p + 56, page_count);
  PutU16(p + 64, static_cast<uint16_t>(trees.size()));
  for (size_t k = 0; k < trees.size(); ++k) {
    uint8_t* t = p + kTreesOffset + k * kTreeEntrySize;
    PutU64(t, trees[k].root);
    PutU64(t + 8, trees[k].entries);
    PutU16(t + 16, static_cast<uint16_t>(trees[k].height));
  }
  PutU64(p + kCheckpointOffset, checkpoint);
  PutU64(p + kCheckpointOffset + 8, free_head);
  PutU64(p + kCheckpointOffset + 16, free_count);
  PutU64(p + kCheckpointOffset + 24, free_pages);
  schema.EncodeTo(p + kSchemaOffset);
  PutU32(p + kCrcOffset, crc32c::Mask(crc32c::Value(p, kCrcOffset)));
}

bool MayBeIndexHeader(const uint8_t* bytes, size_t n, const uint8_t* pairing) {
  const size_t k = n < sizeof kMagic ? n : sizeof kMagic;
  bool zero = true;
  for (size_t i = 0; i < k; ++i) zero = zero && bytes[i] == 0;
  if (zero || std::memcmp(bytes, kMagic, k) == 0) return true;
  return pairing != nullptr && n >= 16 + kIndexPairingIdLength &&
         std::memcmp(bytes + 16, pairing, kIndexPairingIdLength) == 0;
}

Status IndexHeader::Decode(const uint8_t* p, const std::string& path, IndexHeader* out) {
  auto corrupt = [&](const char* what) { return Status::Corrupt(path + " header: " + what); };
  if (std::memcmp(p, kMagic, 8) != 0) return corrupt("bad magic");
  uint32_t version = GetU32(p + 8);
  if (version > kIndexFormatVersion) {
    return Status::Error(ISAM_BAD_VERSION,
                         path + ": index format version " + std::to_string(version));
  }
  if (GetU32(p + kCrcOffset) != crc32c::Mask(crc32c::Value(p, kCrcOffset))) {
    return corrupt("checksum mismatch");
  }
  if (version == 0) return corrupt("format version 0");
  if (GetU32(p + 12) != kIndexPageSize) return corrupt("page size is not 4096");
  IndexHeader h;
  h.version = version;
  const size_t schema_at = version == 1 ? kSchemaOffsetV1 : kSchemaOffset;
  std::memcpy(h.pairing_id, p + 16, kIndexPairingIdLength);
  if (p[32] > 1) return corrupt("clean flag neither 0 nor 1");
  h.clean = p[32] == 1;
  uint32_t slen = GetU32(p + 36);
  if (slen > kCrcOffset - schema_at) return corrupt("schema length too large");
  h.mark.slot_count = GetU64(p + 40);
  h.mark.last_sequence = GetU64(p + 48);
  h.page_count = GetU64(p + 56);
  if (h.page_count == 0 || h.page_count > (uint64_t{1} << 40)) return corrupt("page count");
  if (version >= 2) {
    h.checkpoint = GetU64(p + kCheckpointOffset);
    h.free_head = GetU64(p + kCheckpointOffset + 8);
    h.free_count = GetU64(p + kCheckpointOffset + 16);
    h.free_pages = GetU64(p + kCheckpointOffset + 24);
    if (h.clean && h.checkpoint == 0) return corrupt("clean without a checkpoint");
    if (h.free_head >= h.page_count || (h.free_head == 0) != (h.free_pages == 0) ||
        h.free_count >= h.page_count || h.free_pages >= h.page_count)
      return corrupt("free list");
  }
  Status st = TableSchema::Decode(p + schema_at, slen, &h.schema);
  if (!st.ok()) return corrupt("schema does not decode");
  uint16_t keys = GetU16(p + 64);
  if (keys != h.schema.keys.size()) return corrupt("key count differs from the schema's");
  h.trees.resize(keys);
  for (size_t k = 0; k < keys; ++k) {
    const uint8_t* t = p + kTreesOffset + k * kTreeEntrySize;
    TreeMeta& m = h.trees[k];
    m.root = GetU64(t);
    m.entries = GetU64(t + 8);
    m.height = GetU16(t + 16);
    if (m.root >= h.page_count || m.height > kMaxTreeHeight || (m.root == 0) != (m.height == 0) ||
        (m.root == 0 && m.entries != 0)) {
      return Status::Corrupt(path + " header: root of key " + std::to_string(k));
    }
  }
  *out = std::move(h);
  return Status::OK();
}

}  // namespace isam
