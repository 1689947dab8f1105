// A request record as ostrel-host and ostrel-check take it: from a named file, or from
// standard input for "-" or no name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel::host {

// False when the file is missing or unreadable, or holds more than 64 KiB.
bool requestRead(const char* path, std::vector<std::uint8_t>& request);

// The file's name, or "standard input", for reports.
std::string requestSource(const char* path);

// "cannot read the request from <source>: ...": why requestRead failed, in one line.
std::string requestUnreadable(const char* path);

}  // namespace ostrel::host
