// The lines `drcat load` reads: one record as `drcat dump --json` writes it
// (RecordJson, record_format.h), read and parsed within bounds, so that no
// input line, however long or deep, costs more memory than the longest
// record line does.
//
// ReadRecordLine stops reading a line as soon as it is longer than the
// bound, without taking in the rest.  ParseRecordLine refuses, before the
// JSON parser builds anything, a NUL byte (dump writes every byte outside
// printable ASCII as \xNN or hex, so a record's line holds none) and
// nesting deeper than a record's (kRecordLineDepth); while parsing, a
// member given twice in one object.  Every refusal is a reason
// for the caller to put behind the line's number.
#pragma once

#include <cstddef>
#include <istream>
#include <nlohmann/json.hpp>
#include <string>

namespace drcat {

// The record object, the "caller_bytes" array in it, and the runs in that.
inline constexpr int kRecordLineDepth = 3;

enum class LineRead {
  kLine,     // *line holds the next line, without its '\n'
  kEnd,      // no more input
  kTooLong,  // the line has more than max_length bytes; the input is left
             // somewhere inside it
  kFailed,   // reading the input failed
};

// Reads the next line of `in` into *line, never holding more than
// max_length bytes.  A last line without '\n' is a line.
LineRead ReadRecordLine(std::istream& in, size_t max_length, std::string* line);

// Parses a line into *j; false with *why set when the line holds a NUL
// byte, nests deeper than kRecordLineDepth, gives a member twice, or is not
// JSON.
bool ParseRecordLine(const std::string& line, nlohmann::json* j, std::string* why);

}  // namespace drcat
