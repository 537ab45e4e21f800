#include "record_line.h"

#include <set>
#include <vector>

namespace drcat {
namespace {

// The first byte that makes the line no record's, judged on its bytes
// alone: a NUL anywhere, or a bracket that opens a level deeper than a
// record has.  Brackets inside strings do not count.  True when there is
// none.
bool CheckBytes(const std::string& line, std::string* why) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const std::string at = " at column " + std::to_string(i + 1);
    if (c == '\0') {
      *why = "a NUL byte" + at + " (a record's line holds none)";
      return false;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kRecordLineDepth) {
        *why = "nested deeper than a record's " + std::to_string(kRecordLineDepth) + " levels" + at;
        return false;
      }
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace

LineRead ReadRecordLine(std::istream& in, size_t max_length, std::string* line) {
  line->clear();
  std::streambuf* buffer = in.rdbuf();
  try {
    for (;;) {
      const int c = buffer->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        in.setstate(std::ios::eofbit);
        return line->empty() ? LineRead::kEnd : LineRead::kLine;
      }
      if (c == '\n') return LineRead::kLine;
      if (line->size() == max_length) return LineRead::kTooLong;
      line->push_back(static_cast<char>(c));
    }
  } catch (const std::ios_base::failure&) {
    // A file buffer throws when its read fails.
    in.setstate(std::ios::badbit);
    return LineRead::kFailed;
  }
}

bool ParseRecordLine(const std::string& line, nlohmann::json* j, std::string* why) {
  if (!CheckBytes(line, why)) return false;
  // The keys of every object open at the parser's position.
  std::vector<std::set<std::string>> keys;
  std::string twice;
  bool given_twice = false;
  const nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event,
                                                      nlohmann::json& parsed) {
    switch (event) {
      case nlohmann::json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case nlohmann::json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case nlohmann::json::parse_event_t::key:
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
            !given_twice) {
          given_twice = true;
          twice = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    return true;
  };
  *j = nlohmann::json::parse(line, check, /*allow_exceptions=*/false);
  if (j->is_discarded()) {
    *why = "not JSON";
    return false;
  }
  if (given_twice) {
    *why = "\"" + twice + "\" given twice";
    return false;
  }
  return true;
}

}  // namespace drcat
