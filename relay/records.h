// The sizes of the records the relay reads and writes: a request is one of two sizes (its
// second byte names which), the answer has one.
#pragma once

#include <cstddef>

namespace ostrel::tavrin {

inline constexpr std::size_t kShortRequest = 133;  // second byte 'C' or 'F'
inline constexpr std::size_t kLongRequest = 375;   // second byte 'K' or 'M'
inline constexpr std::size_t kAnswerRecord = 409;
// The longest status line, "ostrel-tavrin: not confined, no answer\n".
inline constexpr std::size_t kLongestStatusLine = 39;

}  // namespace ostrel::tavrin
