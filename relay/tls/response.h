// How the exchange reads the service's response: the decisions before and after each
// read, and the final judgement, kept apart from TLS so that they can be checked and
// fuzzed over a plain byte stream. Internal to the exchange.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "relay/records.h"
#include "relay/tls/answer_head.h"

namespace ostrel::tavrin {

inline constexpr std::size_t kAnswerSize = kAnswerRecord;
inline constexpr std::size_t kHeadSearchLimit = 4096;  // most bytes buffered without a head end
inline constexpr std::size_t kResponseLimit = 4506;    // reading stops at this size
inline constexpr std::size_t kLargestRead = 512;
inline constexpr std::string_view kHeadEnd = "\r\n\r\n";

struct Response {
  std::string buffer;                  // every byte read, in order
  std::optional<std::size_t> headEnd;  // just past the first "\r\n\r\n", once it has arrived
};

enum class Reading { kMore, kComplete, kRefused };

// Before a read: finds the head end (searching the whole buffer, so a terminator split
// across reads is found) and sets `wanted`, the size of the next read. Once the head end
// is known no read asks for a byte beyond the 409-byte body.
inline Reading beforeRead(Response& response, std::size_t& wanted) {
  if (!response.headEnd) {
    const std::size_t found = response.buffer.find(kHeadEnd);
    if (found == std::string::npos) {
      if (response.buffer.size() > kHeadSearchLimit) return Reading::kRefused;
      wanted = kLargestRead;
      return Reading::kMore;
    }
    response.headEnd = found + kHeadEnd.size();
  }
  const std::size_t whole = *response.headEnd + kAnswerSize;
  if (response.buffer.size() >= whole) return Reading::kComplete;
  wanted = std::min(kLargestRead, whole - response.buffer.size());
  return Reading::kMore;
}

// After a read that appended to the buffer, made while the head end was (not) known.
// At the size limit reading stops; without a head end by then the buffer is not searched
// again.
inline Reading afterRead(const Response& response, bool headKnownBefore) {
  if (response.buffer.size() < kResponseLimit) return Reading::kMore;
  return headKnownBefore ? Reading::kComplete : Reading::kRefused;
}

// The answer record of a response read to its end: an acceptable head followed by
// exactly 409 bytes, no more and no fewer.
inline std::optional<std::string_view> answerWithin(const Response& response) {
  if (!response.headEnd) return std::nullopt;
  const std::string_view all(response.buffer);
  if (!answerHead(all.substr(0, *response.headEnd))) return std::nullopt;
  if (all.size() != *response.headEnd + kAnswerSize) return std::nullopt;
  return all.substr(*response.headEnd);
}

}  // namespace ostrel::tavrin
