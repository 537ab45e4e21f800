/*
 * Turns a parsed JSON object back into the fixed-length bytes of one record, with a layout
 * deciding which members are allowed and where their values go. RecordFromJson refuses unknown
 * members, zeroes the record, then has PutField write each decoded field and PutRuns the
 * caller-defined runs. Both copy into the same vector by offset, so it must already have its full
 * length. The first refusal sets *why and ends the work, and the record is complete only when true
 * comes back.
 */
#include "record_parse.h"

#include <cstring>
#include <set>

namespace drcat {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex text to bytes; false when it is not pairs of hex digits.
bool FromHex(const std::string& hex, std::vector<uint8_t>* bytes) {
  // An empty string passes and yields no bytes, so both callers test for that themselves. On
  // false, *bytes may hold the pairs read before the bad one.
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The shift binds tighter than the or: "af" gives 10 << 4 | 15, which is 175.
    bytes->push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return true;
}

// Undoes EscapeText: printable ASCII, "\\" and "\xNN" (never NUL, which
// ends a text).
bool Unescape(const std::string& text, std::string* out, std::string* why) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that a byte of 0x80 or more compares as large and is refused below, even where
    // plain char is signed.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '\\') {
      if (c < 0x20 || c >= 0x7f) {
        *why = "a character outside printable ASCII (write it as \\xNN)";
        return false;
      }
      out->push_back(static_cast<char>(c));
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '\\') {
      out->push_back('\\');
      ++i;
      continue;
    }
    // The bound makes sure both digits exist before they are read: for "\x41" at i = 0, 3 < 4
    // holds, while "\x4" falls through to the refusal. Four characters are used up, three by i +=
    // 3 and one by the loop.
    if (i + 3 < text.size() && text[i + 1] == 'x' && HexValue(text[i + 2]) >= 0 &&
        HexValue(text[i + 3]) >= 0) {
      const int v = HexValue(text[i + 2]) << 4 | HexValue(text[i + 3]);
      if (v == 0) {
        *why = "\\x00 inside a text (a text ends at its first NUL)";
        return false;
      }
      out->push_back(static_cast<char>(v));
      i += 3;
      continue;
    }
    *why = "a backslash that is neither \\\\ nor \\xNN";
    return false;
  }
  return true;
}

// Copies in native byte order; memcpy because a field's offset need not be aligned for a uint32_t.
// The caller vouches that four bytes fit at offset.
void PutU32(std::vector<uint8_t>* record, size_t offset, uint32_t v) {
  std::memcpy(record->data() + offset, &v, sizeof v);
}

bool PutField(const Field& f, const nlohmann::json& j, std::vector<uint8_t>* record,
              std::string* why) {
  const auto it = j.find(f.name);
  if (it == j.end()) {
    *why = std::string("no \"") + f.name + "\"";
    return false;
  }
  const nlohmann::json& v = *it;
  switch (f.kind) {
    case FieldKind::kU32:
      // The JSON parser stores negative numbers as signed, and fractions or integers beyond 64
      // bits as floating point, so this test refuses them all before get could convert them.
      if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) {
        *why = std::string("\"") + f.name + "\" is not a number from 0 to 4294967295";
        return false;
      }
      PutU32(record, f.offset, static_cast<uint32_t>(v.get<uint64_t>()));
      return true;
    case FieldKind::kJobId: {
      if (!v.is_number_unsigned()) {
        *why = std::string("\"") + f.name + "\" is not a number from 0 to 18446744073709551615";
        return false;
      }
      const uint64_t job = v.get<uint64_t>();
      // High half first, each half in native order: 4294967298 is stored as 1, then 2.
      PutU32(record, f.offset, static_cast<uint32_t>(job >> 32));
      PutU32(record, f.offset + 4, static_cast<uint32_t>(job));
      return true;
    }
    case FieldKind::kText: {
      std::string text;
      if (!v.is_string()) {
        *why = std::string("\"") + f.name + "\" is not a string";
        return false;
      }
      if (!Unescape(v.get<std::string>(), &text, why)) {
        *why = std::string("\"") + f.name + "\": " + *why;
        return false;
      }
      // Equality is allowed: a text may fill its field completely and then has no NUL behind it.
      if (text.size() > f.length) {
        *why = std::string("\"") + f.name + "\" is longer than its " + std::to_string(f.length) +
               " bytes";
        return false;
      }
      std::memcpy(record->data() + f.offset, text.data(), text.size());
      const std::string tail_name = std::string(f.name) + "Tail";
      const auto tail = j.find(tail_name);
      if (tail == j.end()) return true;
      std::vector<uint8_t> bytes;
      if (!tail->is_string() || !FromHex(tail->get<std::string>(), &bytes) || bytes.empty()) {
        *why = "\"" + tail_name + "\" is not hex";
        return false;
      }
      // The 1 is the text's NUL, which stays zero from the initial fill. In an 8-byte field "abc"
      // leaves room for 4 tail bytes, and a text of 7 or 8 bytes leaves none, so any tail is
      // refused.
      if (text.size() + 1 + bytes.size() > f.length) {
        *why = "\"" + tail_name + "\" runs past the end of \"" + f.name + "\"";
        return false;
      }
      std::memcpy(record->data() + f.offset + text.size() + 1, bytes.data(), bytes.size());
      return true;
    }
  }
  return false;
}

bool PutRuns(const RecordLayout& layout, const nlohmann::json& runs, std::vector<uint8_t>* record,
             std::string* why) {
  if (!runs.is_array()) {
    *why = "\"caller_bytes\" is not an array";
    return false;
  }
  size_t next_free = 0;  // runs ascend and do not overlap
  for (size_t n = 0; n < runs.size(); ++n) {
    const nlohmann::json& r = runs[n];
    const std::string which = "caller_bytes[" + std::to_string(n) + "]";
    std::vector<uint8_t> bytes;
    // The order matters: the type and both members are checked before r["offset"] and r["hex"],
    // because indexing a const object by a key it lacks is undefined.
    if (!r.is_object() || r.size() != 2 || !r.contains("offset") || !r.contains("hex") ||
        !r["offset"].is_number_unsigned() || !r["hex"].is_string()) {
      *why = which + " is not {\"offset\": N, \"hex\": \"...\"}";
      return false;
    }
    if (!FromHex(r["hex"].get<std::string>(), &bytes) || bytes.empty()) {
      *why = which + ": \"hex\" is not hex";
      return false;
    }
    const uint64_t offset = r["offset"].get<uint64_t>();
    // A run may start exactly where the previous one ended; the gap between runs is not checked
    // against kRunGap.
    if (offset < next_free) {
      *why = which + " overlaps or comes before the run ahead of it";
      return false;
    }
    bool inside = false;
    // A run must fit within a single range. With a range at 100 of length 20, 4 bytes at 116 fit
    // (16 <= 16) and at 117 do not.
    for (const ByteRange& range : layout.caller_bytes) {
      // Written so that no sum can wrap, whatever offset the line gives.
      inside |= offset >= range.offset && bytes.size() <= range.length &&
                offset - range.offset <= range.length - bytes.size();
    }
    if (!inside) {
      *why = which + " does not lie inside the caller-defined bytes of table " + layout.table;
      return false;
    }
    std::memcpy(record->data() + offset, bytes.data(), bytes.size());
    next_free = offset + bytes.size();
  }
  return true;
}

}  // namespace

bool RecordFromJson(const RecordLayout& layout, const nlohmann::json& j,
                    std::vector<uint8_t>* record, std::string* why) {
  if (!j.is_object()) {
    *why = "not a JSON object";
    return false;
  }
  std::set<std::string> known = {"table", "caller_bytes"};
  for (const Field& f : layout.fields) {
    known.insert(f.name);
    if (f.kind == FieldKind::kText) known.insert(std::string(f.name) + "Tail");
  }
  // Runs before the record is touched, so a misspelt member is named instead of being silently
  // dropped.
  for (const auto& member : j.items()) {
    if (known.count(member.key()) == 0) {
      *why = "\"" + member.key() + "\" is no field of table " + layout.table;
      return false;
    }
  }
  // Zeroing everything supplies the bytes the JSON leaves out: text padding and the gaps between
  // runs.
  record->assign(layout.record_length, 0);
  for (const Field& f : layout.fields) {
    if (!PutField(f, j, record, why)) return false;
  }
  const auto runs = j.find("caller_bytes");
  if (runs == j.end()) {
    *why = "no \"caller_bytes\"";
    return false;
  }
  return PutRuns(layout, *runs, record, why);
}

}  // namespace drcat
