// One precondition of an exchange, as `ostrel-host --check` reports it: passed or not,
// and in words what was found and, when it failed, what to do.
#pragma once

#include <string>
#include <utility>

namespace ostrel::check {

struct Finding {
  bool ok = false;
  std::string line;  // "<what>: <found>[: <what to do>]"
};

inline Finding passed(std::string line) { return {true, std::move(line)}; }
inline Finding failed(std::string line) { return {false, std::move(line)}; }

}  // namespace ostrel::check
