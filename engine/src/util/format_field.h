// One field of a fixed on-disk layout: where it sits, how long it is, what
// it is called, and the format version that added it.  Each file format
// keeps its fields as one table of these (data/data_format.h,
// btree/index_header.h, btree/node_format.h); the encoder, the decoder and
// the version checks read offsets and versions from that table, and a test
// holds docs/file-format.md to it.
#pragma once

#include <cstdint>

namespace isam {

struct FormatField {
  uint32_t offset;
  uint32_t size;
  const char* name;  // the field's name as docs/file-format.md begins it
  uint32_t since;    // the format version that added the field

  constexpr uint32_t end() const { return offset + size; }
  // Whether a file of format `version` has this field.
  constexpr bool in(uint32_t version) const { return version >= since; }
};

}  // namespace isam
