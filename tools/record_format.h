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
// Hex of a range is written without its trailing zero bytes: a range of
// length 36 shown as "0a0b" holds 0a 0b and 34 zero bytes.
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

struct RecordLayout {
  const char* table;
  size_t record_length;
  std::vector<Field> fields;            // ascending offset, not overlapping
  std::vector<ByteRange> caller_bytes;  // the complement of `fields`
};

// The layout of `table`'s records.  REQUIRES: table is one of CatalogTables().
const RecordLayout& LayoutOf(const TableRef& table);

// One record as an indented block of "name = value" lines; caller-defined
// ranges that are all zero are left out.
std::string RecordText(const RecordLayout& layout, const uint8_t* record);

// One record as a JSON object: {"table":..., fields..., "caller_bytes":
// [{"offset","length","hex"}, ...]} with every caller-defined range.
nlohmann::json RecordJson(const RecordLayout& layout, const uint8_t* record);

// Helpers shared with the query commands.
std::string EscapeText(const char* bytes, size_t max_length);
std::string HexTrimmed(const uint8_t* bytes, size_t length);

}  // namespace drcat
