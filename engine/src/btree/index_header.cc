// Encoding and decoding of the index header (layout in index_header.h).
#include "btree/index_header.h"

#include <cstring>

#include "util/coding.h"
#include "util/crc32c.h"

namespace isam {
namespace {

using namespace index_header;  // the header's field table

// Converts an index file's header between its in-memory form and page 0. Encode fills the whole
// page and seals it with a checksum; Decode checks a page field by field and hands over a header
// only when every check passes. MayBeIndexHeader is a looser test on a file's first bytes, which
// may be too few or too damaged to decode.
constexpr char kMagicBytes[8] = {'D', 'R', 'C', 'I', 'D', 'X', '0', '1'};

}  // namespace

void IndexHeader::Encode(uint8_t* p) const {
  // Clears the gaps as well, such as the last 6 bytes of each tree entry, which nothing below
  // writes.
  std::memset(p, 0, kIndexPageSize);
  std::memcpy(p + kMagic.offset, kMagicBytes, sizeof kMagicBytes);
  PutU32(p + kVersion.offset, kIndexFormatVersion);
  PutU32(p + kPageSize.offset, kIndexPageSize);
  std::memcpy(p + kPairingId.offset, pairing_id, kIndexPairingIdLength);
  p[kClean.offset] = clean ? 1 : 0;
  PutU32(p + kSchemaLength.offset, static_cast<uint32_t>(schema.EncodedLength()));
  PutU64(p + kMarkSlots.offset, mark.slot_count);
  PutU64(p + kMarkSequence.offset, mark.last_sequence);
  PutU64(p + kPageCount.offset, page_count);
  // Decode rejects the page unless this equals the number of keys in the schema.
  PutU16(p + kKeyCount.offset, static_cast<uint16_t>(trees.size()));
  for (size_t k = 0; k < trees.size(); ++k) {
    uint8_t* t = p + kTrees.offset + k * kTreeEntrySize;
    PutU64(t, trees[k].root);
    PutU64(t + 8, trees[k].entries);
    PutU16(t + 16, static_cast<uint16_t>(trees[k].height));
  }
  PutU64(p + kCheckpoint.offset, checkpoint);
  PutU64(p + kFreeHead.offset, free_head);
  PutU64(p + kFreeCount.offset, free_count);
  PutU64(p + kFreePages.offset, free_pages);
  // The current version's last fixed field ends at 864 + 8, so the schema starts at 872 even when
  // this header was decoded from version 1.
  schema.EncodeTo(p + SchemaOffset(kIndexFormatVersion));
  // Has to come last, since the checksum covers every byte before its own field.
  PutU32(p + kCrc.offset, crc32c::Mask(crc32c::Value(p, kCrc.offset)));
}

bool MayBeIndexHeader(const uint8_t* bytes, size_t n, const uint8_t* pairing) {
  // A short read is compared only as far as it goes: 3 bytes "DRC" pass, and so does an empty
  // file, as no byte of it is nonzero.
  const size_t k = n < sizeof kMagicBytes ? n : sizeof kMagicBytes;
  bool zero = true;
  for (size_t i = 0; i < k; ++i) zero = zero && bytes[i] == 0;
  if (zero || std::memcmp(bytes + kMagic.offset, kMagicBytes, k) == 0) return true;
  return pairing != nullptr && n >= kPairingId.end() &&
         std::memcmp(bytes + kPairingId.offset, pairing, kIndexPairingIdLength) == 0;
}

Status IndexHeader::Decode(const uint8_t* p, const std::string& path, IndexHeader* out) {
  auto corrupt = [&](const char* what) { return Status::Corrupt(path + " header: " + what); };
  if (std::memcmp(p + kMagic.offset, kMagicBytes, sizeof kMagicBytes) != 0)
    return corrupt("bad magic");
  // Tested ahead of the checksum, so a newer format is reported as ISAM_BAD_VERSION and not as
  // corruption.
  uint32_t version = GetU32(p + kVersion.offset);
  if (version > kIndexFormatVersion) {
    return Status::Error(ISAM_BAD_VERSION,
                         path + ": index format version " + std::to_string(version));
  }
  if (GetU32(p + kCrc.offset) != crc32c::Mask(crc32c::Value(p, kCrc.offset))) {
    return corrupt("checksum mismatch");
  }
  if (version < kIndexVersionFirst) return corrupt("format version 0");
  if (GetU32(p + kPageSize.offset) != kIndexPageSize) return corrupt("page size is not 4096");
  // Filled locally, so a failed decode leaves `*out` untouched.
  IndexHeader h;
  h.version = version;
  const size_t schema_at = SchemaOffset(version);
  std::memcpy(h.pairing_id, p + kPairingId.offset, kIndexPairingIdLength);
  if (p[kClean.offset] > 1) return corrupt("clean flag neither 0 nor 1");
  h.clean = p[kClean.offset] == 1;
  uint32_t slen = GetU32(p + kSchemaLength.offset);
  // Keeps the schema from running into the checksum: at most 4092 - 872 = 3220 bytes in version 2,
  // 3252 in version 1.
  if (slen > kCrc.offset - schema_at) return corrupt("schema length too large");
  h.mark.slot_count = GetU64(p + kMarkSlots.offset);
  h.mark.last_sequence = GetU64(p + kMarkSequence.offset);
  h.page_count = GetU64(p + kPageCount.offset);
  if (h.page_count == 0 || h.page_count > (uint64_t{1} << 40)) return corrupt("page count");
  // A version 1 header keeps the defaults here, so its checkpoint stays 0 even if its clean flag
  // is set.
  if (kCheckpoint.in(version)) {
    h.checkpoint = GetU64(p + kCheckpoint.offset);
    h.free_head = GetU64(p + kFreeHead.offset);
    h.free_count = GetU64(p + kFreeCount.offset);
    h.free_pages = GetU64(p + kFreePages.offset);
    if (h.clean && h.checkpoint == 0) return corrupt("clean without a checkpoint");
    // Page 0 is the header itself, so 0 can stand for "no list"; head and list page count must be
    // zero together.
    if (h.free_head >= h.page_count || (h.free_head == 0) != (h.free_pages == 0) ||
        h.free_count >= h.page_count || h.free_pages >= h.page_count)
      return corrupt("free list");
  }
  Status st = TableSchema::Decode(p + schema_at, slen, &h.schema);
  if (!st.ok()) return corrupt("schema does not decode");
  uint16_t keys = GetU16(p + kKeyCount.offset);
  if (keys != h.schema.keys.size()) return corrupt("key count differs from the schema's");
  h.trees.resize(keys);
  for (size_t k = 0; k < keys; ++k) {
    const uint8_t* t = p + kTrees.offset + k * kTreeEntrySize;
    TreeMeta& m = h.trees[k];
    m.root = GetU64(t);
    m.entries = GetU64(t + 8);
    m.height = GetU16(t + 16);
    // Root and height are zero together, and a tree without a root has no entries. The reverse is
    // allowed: erasing the last entry of a one-leaf tree leaves root and height 1 with 0 entries.
    // The height limit matches the fixed path arrays in tree.cc.
    if (m.root >= h.page_count || m.height > kMaxTreeHeight || (m.root == 0) != (m.height == 0) ||
        (m.root == 0 && m.entries != 0)) {
      return Status::Corrupt(path + " header: root of key " + std::to_string(k));
    }
  }
  *out = std::move(h);
  return Status::OK();
}

}  // namespace isam
