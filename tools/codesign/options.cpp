/*
 * Splits a command's arguments into named values and one file, stopping at the first error with
 * empty options and a message.
 */
#include "tools/codesign/options.h"

#include <algorithm>

namespace ostrel::codesign_tool {

std::optional<std::string> Options::value(std::string_view name) const {
  const auto found = values.find(name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

ParsedOptions parsedOptions(const std::vector<std::string_view>& args,
                            const std::vector<std::string_view>& allowed) {
  ParsedOptions parsed;
  std::size_t i = 0;
  // Steps over name and value together, so a value may itself begin with "--".
  for (; i < args.size() && args[i].starts_with("--"); i += 2) {
    const std::string_view name = args[i].substr(2);
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
      return {{}, "unknown option " + std::string(args[i])};
    if (i + 1 >= args.size()) return {{}, "option " + std::string(args[i]) + " needs a value"};
    if (!parsed.options.values.emplace(std::string(name), std::string(args[i + 1])).second)
      return {{}, "option " + std::string(args[i]) + " given twice"};
  }
  // `i` is now at the first operand. For `--key K F` it is 2 and 2 + 1 equals the size 3; without
  // F the size is 2 and this fails.
  if (i + 1 != args.size()) return {{}, "expected exactly one file after the options"};
  parsed.options.file = std::string(args[i]);
  return parsed;
}

}  // namespace ostrel::codesign_tool
