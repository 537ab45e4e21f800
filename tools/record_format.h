// How the tool shows a stored record: the fields the library interprets,
// decoded, and every other byte (the caller-defined ranges) as hex.
//
// Each table has a RecordLayout: the decoded fields in record order, and the
// caller-defined ranges, which are exactly the bytes no field covers.  The
// metadata table's job id and name are placed where the library's key
// definitions put them (keys 3 and 4), so the layout follows whichever
// placement the library settled.
//
// Text fields stop at their first NUL or the field's end.  Bytes outside
// printable ASCII are written \xNN (and a backslash as \\), in text and in
// JSON alike.  Non-zero bytes behind a text's NUL are shown as the field's
// tail, since they keep an exact lookup of that text from matching.
//
// Caller-defined bytes are shown sparsely, as runs: each run starts and ends
// with a non-zero byte (zero gaps shorter than kRunGap stay inside a run),
// and every caller-defined byte outside the runs is zero.  A 19 KB range
// holding one byte is one short run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tables.h"

namespace drcat {

enum class FieldKind {
  kU32,    // unsigned 32-bit, native byte order
  kJobId,  // 8 bytes: jobIdHigh then jobIdLow, shown as one 64-bit id
  kText,   // NUL-padded text
};

struct Field {
  const char* name;
  size_t offset;
  size_t length;
  FieldKind kind;
};

struct ByteRange {
  size_t offset;
  size_t length;
};

// One run of caller-defined bytes: `hex` holds the bytes from `offset` on.
struct ByteRun {
  size_t offset;
  std::string hex;
};
inline constexpr size_t kRunGap = 8;

struct RecordLayout {
  const char* table;
  size_t record_length;
  std::vector<Field> fields;            // ascending offset, not overlapping
  std::vector<ByteRange> caller_bytes;  // the complement of `fields`
};

// The layout of `table`'s records.  REQUIRES: table is one of CatalogTables().
const RecordLayout& LayoutOf(const TableRef& table);

// One record as an indented block of "name = value" lines, then one
// "bytes FIRST..LAST = HEX" line per run of caller-defined bytes.
std::string RecordText(const RecordLayout& layout, const uint8_t* record);

// One record as a JSON object: {"table":..., fields..., "caller_bytes":
// [{"offset":N,"hex":"..."}, ...]}, the runs in ascending offset.
nlohmann::ordered_json RecordJson(const RecordLayout& layout, const uint8_t* record);

// The longest line RecordJson(layout, r).dump() can be, whatever record r
// holds: a bound computed from the layout, with every text byte escaped
// and the caller-defined bytes cut into as many runs as they can make.
size_t LongestJsonLine(const RecordLayout& layout);
// The longest of LongestJsonLine over the catalogue's four tables.
size_t LongestRecordLine();

// Helpers shared with the query commands.
std::string EscapeText(const char* bytes, size_t max_length);
std::string HexTrimmed(const uint8_t* bytes, size_t length);
// The runs of non-zero bytes of every caller-defined range of a record.
std::vector<ByteRun> CallerRuns(const RecordLayout& layout, const uint8_t* record);

}  // namespace drcat
