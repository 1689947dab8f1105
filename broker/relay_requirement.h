// The relay requirement: the one code requirement the relay file and the running relay
// must satisfy, built from the build settings at compile time. The broker and the build's
// own check of the signed relay both take it from here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "ostrel/config.h"

namespace ostrel {

namespace relay_requirement_detail {

constexpr std::string_view kClauses[] = {
    "anchor apple generic",
    " and certificate 1[field.1.2.840.113635.100.6.2.6] exists",
    " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists",
    " and certificate leaf[subject.OU] = \"",
    config::kTeamIdentifier,
    "\" and identifier \"",
    config::kRelayIdentifier,
    "\"",
};

constexpr std::size_t length() {
  std::size_t total = 0;
  for (std::string_view clause : kClauses)
    total += clause.size();
  return total;
}

// The text followed by a terminating NUL, for callers that need a C string.
constexpr std::array<char, length() + 1> text() {
  std::array<char, length() + 1> joined{};
  std::size_t at = 0;
  for (std::string_view clause : kClauses)
    for (char c : clause)
      joined[at++] = c;
  return joined;
}

inline constexpr std::array<char, length() + 1> kText = text();

}  // namespace relay_requirement_detail

// "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and
// certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU]
// = "<team>" and identifier "<relay identifier>"", NUL-terminated in storage.
inline constexpr std::string_view kRelayRequirement{relay_requirement_detail::kText.data(),
                                                    relay_requirement_detail::length()};

std::string_view relayRequirement();

}  // namespace ostrel
