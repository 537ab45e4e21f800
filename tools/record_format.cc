/*
 * Turns the raw bytes of a catalogue record into text or JSON, guided by a layout of named fields
 * for its table. The layouts are built together on first use and kept; spans that no field covers
 * become their caller_bytes. Both printers go through the fields in offset order and then through
 * the non-zero runs of those spans, so no non-zero byte is dropped. LongestJsonLine bounds what
 * RecordJson can produce, so the two must change together.
 */
#include "record_format.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <sstream>

namespace drcat {
namespace {

// memcpy because a field in a byte buffer need not be aligned for a uint32_t.
uint32_t LoadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The high half is stored first: high 1 and low 2 give 4294967298.
uint64_t LoadJobId(const uint8_t* p) {
  return (static_cast<uint64_t>(LoadU32(p)) << 32) | LoadU32(p + 4);
}

// A text that fills its field has no NUL, and its length is then max_length.
size_t TextLength(const uint8_t* p, size_t max_length) {
  const void* nul = std::memchr(p, 0, max_length);
  return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : max_length;
}

// Bytes behind a text's NUL, when any of them is not zero.
bool HasTail(const uint8_t* p, size_t length, size_t* text_length) {
  *text_length = TextLength(p, length);
  // Without a NUL the min makes the range empty and the answer false. True therefore means that
  // text_length + 1 is below length, and callers can subtract the two without wrapping.
  return std::any_of(p + std::min(*text_length + 1, length), p + length,
                     [](uint8_t b) { return b != 0; });
}

// Sorts the fields and records the gaps between them. In a 16-byte record with fields at 0..3 and
// 8..11, the gaps are {4, 4} and {12, 4}.
RecordLayout Complete(RecordLayout layout) {
  std::sort(layout.fields.begin(), layout.fields.end(),
            [](const Field& a, const Field& b) { return a.offset < b.offset; });
  size_t at = 0;
  for (const Field& f : layout.fields) {
    if (f.offset > at) layout.caller_bytes.push_back({at, f.offset - at});
    // The max keeps the position from moving back when a field lies inside an earlier one.
    at = std::max(at, f.offset + f.length);
  }
  if (at < layout.record_length) layout.caller_bytes.push_back({at, layout.record_length - at});
  return layout;
}

// The places of the fields are those of the record types (drcatalog.h).
Field U32(const char* name, size_t offset) {
  return {name, offset, sizeof(uint32_t), FieldKind::kU32};
}

RecordLayout MetadataLayout() {
  // Keys 3 and 4 are built over the job id and the name: their segments
  // say where the library keeps those fields.
  const isam_keydef* keys = AFileMetaData.keys;
  // The arrays count from 0, so keys[2] is key 3 and keys[3] is key 4.
  const size_t job = keys[2].segments[0].offset;
  const size_t name = keys[3].segments[0].offset;
  using Rec = AFileMetaDataRec;
  return Complete(
      {"metadata",
       AFileMetaData.record_length,
       {U32("afileId", offsetof(Rec, afileId)),
        U32("appType", offsetof(Rec, appType)),
        U32("catalogFlag", offsetof(Rec, catalogFlag)),
        {"jobId", job, sizeof(Rec::jobIdHigh) + sizeof(Rec::jobIdLow), FieldKind::kJobId},
        {"afileName", name, sizeof(Rec::afileName), FieldKind::kText}},
       {}});
}

const RecordLayout& BuildLayout(const TableRef& table) {
  // Built once, on the first call; the map is not changed afterwards, so the references handed out
  // stay valid.
  static const std::map<std::string, RecordLayout> layouts = [] {
    std::map<std::string, RecordLayout> m;
    using Map = AFileChunkMapRec;
    m.emplace("chunkmap", Complete({"chunkmap",
                                    AFileChunkMap.record_length,
                                    {U32("afileId", offsetof(Map, afileId)),
                                     U32("chunkGroupId", offsetof(Map, chunkGroupId)),
                                     U32("chunkId", offsetof(Map, chunkId)),
                                     U32("chunkSeq", offsetof(Map, chunkSeq))},
                                    {}}));
    using Info = ChunkInfoRec;
    m.emplace(
        "chunkinfo",
        Complete({"chunkinfo",
                  Chunks.record_length,
                  {{"nameText", offsetof(Info, nameText), sizeof(Info::nameText), FieldKind::kText},
                   U32("chunkGroupId", offsetof(Info, chunkGroupId)),
                   U32("chunkId", offsetof(Info, chunkId)),
                   U32("afileId", offsetof(Info, afileId)),
                   U32("chunkSeq", offsetof(Info, chunkSeq)),
                   U32("detailValue", offsetof(Info, detailValue)),
                   {"detailText", offsetof(Info, detailText), sizeof(Info::detailText),
                    FieldKind::kText}},
                  {}}));
    m.emplace("metadata", MetadataLayout());
    m.emplace("oml", Complete({"oml",
                               OMLData.record_length,
                               {{"omlName", offsetof(OMLDataRec, omlName),
                                 sizeof(OMLDataRec::omlName), FieldKind::kText}},
                               {}}));
    return m;
  }();
  // at() throws std::out_of_range for a table without a layout, so a new table needs an entry
  // above.
  return layouts.at(table.name);
}

}  // namespace

const RecordLayout& LayoutOf(const TableRef& table) { return BuildLayout(table); }

// An upper bound, not the exact length: each number is counted at 20 digits and each text as if
// all its bytes were escaped. A 32-byte omlName counts 11 for its name, 2 + 160 for its value and
// 15 + 2 for its tail, 190 in all.
size_t LongestJsonLine(const RecordLayout& layout) {
  constexpr size_t kNumber = 20;  // digits of the largest 64-bit number
  const auto member = [](const std::string& name) { return name.size() + 4; };  // "name":,
  size_t n = 2 + member("table") + std::strlen(layout.table) + 2;               // {...} "table"
  for (const Field& f : layout.fields) {
    n += member(f.name);
    if (f.kind != FieldKind::kText) {
      n += kNumber;
      continue;
    }
    // A text byte is at most \xNN (5 characters as a JSON string), a
    // tail byte two hex digits, and text and tail share the field.
    n += 2 + 5 * f.length + member(std::string(f.name) + "Tail") + 2;
  }
  n += member("caller_bytes") + 2;  // [...]
  // A run is {"offset":N,"hex":"..."}, and runs are at least kRunGap zero
  // bytes apart: a range holds at most length / (kRunGap + 1) + 1 of them.
  const size_t run = 2 + member("offset") + kNumber + member("hex") + 2;
  for (const ByteRange& r : layout.caller_bytes)
    n += 2 * r.length + (r.length / (kRunGap + 1) + 1) * run;
  return n;
}

size_t LongestRecordLine() {
  size_t longest = 0;
  for (const TableRef& t : CatalogTables())
    longest = std::max(longest, LongestJsonLine(LayoutOf(t)));
  return longest;
}

// Stops at the first NUL or at max_length. Byte 0xe9 becomes \xe9, and a backslash is doubled so
// that it cannot be mistaken for the start of such an escape.
std::string EscapeText(const char* bytes, size_t max_length) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes);
  const size_t n = TextLength(p, max_length);
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    const uint8_t c = p[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Drops trailing zeros but keeps leading and inner ones: 00 0a 00 05 00 gives "000a0005", and all
// zeros give an empty string.
std::string HexTrimmed(const uint8_t* bytes, size_t length) {
  while (length > 0 && bytes[length - 1] == 0) --length;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::vector<ByteRun> CallerRuns(const RecordLayout& layout, const uint8_t* record) {
  std::vector<ByteRun> runs;
  for (const ByteRange& r : layout.caller_bytes) {
    size_t i = r.offset;
    const size_t end = r.offset + r.length;
    while (i < end) {
      if (record[i] == 0) {
        ++i;
        continue;
      }
      // Extend over zero gaps shorter than kRunGap; stop at the last non-zero.
      size_t last = i;
      // last is the latest non-zero byte seen, and the scan gives up once kRunGap zeros follow it.
      // The run thus ends on a non-zero byte, HexTrimmed cuts nothing off, and the hex is exactly
      // two digits per byte.
      for (size_t j = i + 1; j < end && j - last <= kRunGap; ++j) {
        if (record[j] != 0) last = j;
      }
      runs.push_back({i, HexTrimmed(record + i, last - i + 1)});
      i = last + 1;
    }
  }
  return runs;
}

std::string RecordText(const RecordLayout& layout, const uint8_t* record) {
  std::ostringstream out;
  for (const Field& f : layout.fields) {
    const uint8_t* p = record + f.offset;
    out << "  " << f.name << " = ";
    switch (f.kind) {
      case FieldKind::kU32:
        out << LoadU32(p);
        break;
      case FieldKind::kJobId:
        out << LoadJobId(p) << " (high " << LoadU32(p) << ", low " << LoadU32(p + 4) << ")";
        break;
      case FieldKind::kText: {
        out << '"' << EscapeText(reinterpret_cast<const char*>(p), f.length) << '"';
        size_t text_length;
        if (HasTail(p, f.length, &text_length)) {
          // The tail starts behind the NUL, so the NUL itself is not shown.
          out << "  tail after NUL: "
              << HexTrimmed(p + text_length + 1, f.length - text_length - 1);
        }
        break;
      }
    }
    out << '\n';
  }
  for (const ByteRun& run : CallerRuns(layout, record)) {
    // The end is inclusive and comes from the hex length: offset 100 with six digits prints as
    // 100..102.
    out << "  bytes " << run.offset << ".." << run.offset + run.hex.size() / 2 - 1 << " = "
        << run.hex << '\n';
  }
  return out.str();
}

nlohmann::ordered_json RecordJson(const RecordLayout& layout, const uint8_t* record) {
  nlohmann::ordered_json j;
  j["table"] = layout.table;
  for (const Field& f : layout.fields) {
    const uint8_t* p = record + f.offset;
    switch (f.kind) {
      case FieldKind::kU32:
        j[f.name] = LoadU32(p);
        break;
      case FieldKind::kJobId:
        j[f.name] = LoadJobId(p);
        break;
      case FieldKind::kText: {
        j[f.name] = EscapeText(reinterpret_cast<const char*>(p), f.length);
        size_t text_length;
        if (HasTail(p, f.length, &text_length)) {
          // This member exists only when there is a tail, so readers must not expect it in each
          // record.
          j[std::string(f.name) + "Tail"] =
              HexTrimmed(p + text_length + 1, f.length - text_length - 1);
        }
        break;
      }
    }
  }
  // Starting from array() makes a record without runs give [] and not null.
  nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
  for (const ByteRun& run : CallerRuns(layout, record)) {
    ranges.push_back({{"offset", run.offset}, {"hex", run.hex}});
  }
  j["caller_bytes"] = std::move(ranges);
  return j;
}

}  // namespace drcat
