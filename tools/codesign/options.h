// Command-line options of the signing tool: "--name value" pairs, each at most once and
// each from the command's list, then exactly one file operand.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::codesign_tool {

struct Options {
  std::map<std::string, std::string, std::less<>> values;
  std::string file;

  // The value of an option, or nothing when it was not given.
  std::optional<std::string> value(std::string_view name) const;
};

// The options in `args`; `error` says what is wrong when it is not empty.
struct ParsedOptions {
  Options options;
  std::string error;
};
ParsedOptions parsedOptions(const std::vector<std::string_view>& args,
                            const std::vector<std::string_view>& allowed);

}  // namespace ostrel::codesign_tool
