/*
 * Parses decimal option values and hooks them into CLI11. Each AddNumberOption overload registers
 * a callback that runs during the parse, passes the argument's text through ParseOrThrow to
 * ParseDecimal with the limit of the target type, and stores the result in the caller's variable.
 * ParseDecimal reports failure as nullopt plus a reason; ParseOrThrow turns that into the
 * exception carrying the option's name.
 */
#include "numeric_option.h"

#include <limits>

namespace drcat {
namespace {

// The parsed value of one option argument, or the parse's failure.
uint64_t ParseOrThrow(const std::string& option, const std::string& text, uint64_t max) {
  std::string why;
  const std::optional<uint64_t> value = ParseDecimal(text, max, &why);
  if (!value) throw CLI::ValidationError(option, why);
  return *value;
}

// The help text's name for the value: "UINT32" or "UINT64".
CLI::Option* Configure(CLI::Option* opt, uint64_t max) {
  return opt->type_name(max == std::numeric_limits<uint64_t>::max() ? "UINT64" : "UINT32");
}

}  // namespace

std::optional<uint64_t> ParseDecimal(std::string_view text, uint64_t max, std::string* why) {
  const std::string quoted = "'" + std::string(text) + "'";
  if (text.empty()) {
    *why = "a number is needed, not an empty value";
    return std::nullopt;
  }
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      *why = quoted + " is not a decimal number (digits 0-9 only)";
      return std::nullopt;
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so value * 10 + digit can neither pass max nor wrap. With max
    // 4294967295 and value 429496729, digit 5 gives the bound 429496729 and passes; digit 6 gives
    // 429496728 and is refused. max must be at least 9, or max - digit would wrap.
    if (value > (max - digit) / 10) {
      *why = quoted + " is out of range (0.." + std::to_string(max) + ")";
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

CLI::Option* AddNumberOption(CLI::App& cmd, const std::string& name, uint32_t& value,
                             const std::string& description) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // The callback runs after this function has returned, so it holds its own copy of name but a
  // reference to value.
  CLI::Option* opt = cmd.add_option(
      name,
      [&value, name](const CLI::results_t& res) {
        // kMax has bounded the result, so the cast loses nothing.
        value = static_cast<uint32_t>(ParseOrThrow(name, res.back(), kMax));
        return true;
      },
      description);
  return Configure(opt, kMax);
}

CLI::Option* AddNumberOption(CLI::App& cmd, const std::string& name, uint64_t& value,
                             const std::string& description) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  CLI::Option* opt = cmd.add_option(
      name,
      [&value, name](const CLI::results_t& res) {
        value = ParseOrThrow(name, res.back(), kMax);
        return true;
      },
      description);
  return Configure(opt, kMax);
}

CLI::Option* AddNumberOption(CLI::App& cmd, const std::string& name, std::vector<uint32_t>& values,
                             const std::string& description) {
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  CLI::Option* opt = cmd.add_option(
      name,
      [&values, name](const CLI::results_t& res) {
        for (const std::string& text : res) {
          // Values parsed before a bad one stay in the vector when the throw ends the loop.
          values.push_back(static_cast<uint32_t>(ParseOrThrow(name, text, kMax)));
        }
        return true;
      },
      description);
  opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return Configure(opt, kMax);
}

}  // namespace drcat
