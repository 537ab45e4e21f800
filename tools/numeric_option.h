// The numeric options of drcat (--id, --afile, --job, --app-type): one
// parser for all of them.  A value is decimal digits only: no sign, no
// space, no hexadecimal or octal prefix, not empty, and within the range
// of the option's type.  Leading zeros are decimal too ("007" is 7).
// Anything else is a usage error naming the option ("--job: ...").
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drcat {

// The value of `text` when it is decimal digits only and at most `max`;
// otherwise nullopt and *why says what is wrong with it.
std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max, std::string* why);

// Registers a numeric option on `cmd` that stores into `value` (which must
// outlive the parse).  A bad value makes the parse fail with a
// CLI::ValidationError naming the option.  The vector form may be repeated
// and appends each value in order.
CLI::Option* AddNumberOption(CLI::App& cmd, const std::string& name, uint32_t& value,
                             const std::string& description);
CLI::Option* AddNumberOption(CLI::App& cmd, const std::string& name, uint64_t& value,
                             const std::string& description);
CLI::Option* AddNumberOption(CLI::App& cmd, const std::string& name, std::vector<uint32_t>& values,
                             const std::string& description);

}  // namespace drcat
