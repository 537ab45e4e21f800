// The way back from a dumped record: RecordFromJson rebuilds the bytes of a
// record from the JSON object RecordJson (record_format.h) made of it, so
// that `drcat load` gives back exactly what `drcat dump --json` showed.
//
// The object must be one RecordJson could have written for the layout:
// every decoded field present, with a value its field holds (a u32, a 64-bit
// job id, a text of escaped printable ASCII no longer than the field,
// optionally a "NAMETail" of hex behind the text's NUL), "caller_bytes" as
// runs in ascending offset that lie inside the caller-defined ranges and
// do not overlap, and no other member.  Anything else is refused with a
// reason that names the member, and nothing is written.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "record_format.h"

namespace drcat {

// Fills *record (resized to the layout's record length) from `j`; false
// with *why set when `j` is not such an object.  The "table" member is the
// caller's to check.
bool RecordFromJson(const RecordLayout& layout, const nlohmann::json& j,
                    std::vector<uint8_t>* record, std::string* why);

}  // namespace drcat
