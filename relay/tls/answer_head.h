// The strict judge of the service's response head. Internal to the exchange; a header of
// its own so that the rules can be checked and fuzzed without a TLS connection.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrel::tavrin {
namespace head {

inline constexpr std::string_view kLineEnd = "\r\n";

inline bool sameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only spaces and horizontal tabs count as white space around a field value.
inline std::string_view trimmed(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

}  // namespace head

// The first rule of the judge below that a head breaks, and the line that breaks it, so
// that `ostrel-host --check` can name them; the relay only asks whether it is accepted.
enum class HeadRule : unsigned char {
  kAccepted,
  kNoBlankLine,       // no line end, or no blank line ending the head
  kStatusLine,        // not "HTTP/1.1 200", alone or followed by a space
  kNoColon,           // a header line without ':' (a folded line too)
  kLengthValue,       // a Content-Length other than "409"
  kSecondLength,      // a second Content-Length
  kTransferEncoding,  // any Transfer-Encoding
  kNoLength,          // no Content-Length at all
};

struct HeadVerdict {
  HeadRule rule = HeadRule::kAccepted;
  std::string_view line;  // the status line or header line concerned
};

// Accepted when `response` (the head through its terminating blank line) has the status
// line "HTTP/1.1 200" (alone or followed by a space), exactly one Content-Length field whose
// value is "409", no Transfer-Encoding field and a colon in every header line.
inline HeadVerdict headVerdict(std::string_view response) {
  using head::kLineEnd;
  std::size_t end = response.find(kLineEnd);
  if (end == std::string_view::npos) return {HeadRule::kNoBlankLine, response};
  const std::string_view status = response.substr(0, end);
  if (status != "HTTP/1.1 200" && !status.starts_with("HTTP/1.1 200 "))
    return {HeadRule::kStatusLine, status};

  int lengths = 0;
  for (std::size_t start = end + kLineEnd.size();; start = end + kLineEnd.size()) {
    end = response.find(kLineEnd, start);
    if (end == std::string_view::npos) return {HeadRule::kNoBlankLine, {}};  // not a head
    const std::string_view line = response.substr(start, end - start);
    if (line.empty()) return {lengths == 1 ? HeadRule::kAccepted : HeadRule::kNoLength, {}};
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {HeadRule::kNoColon, line};
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = head::trimmed(line.substr(colon + 1));
    if (head::sameIgnoringAsciiCase(name, "Content-Length")) {
      if (lengths != 0) return {HeadRule::kSecondLength, line};
      if (value != "409") return {HeadRule::kLengthValue, line};
      ++lengths;
    } else if (head::sameIgnoringAsciiCase(name, "Transfer-Encoding")) {
      return {HeadRule::kTransferEncoding, line};
    }
  }
}

// True when the head passes the judge above.
inline bool answerHead(std::string_view response) {
  return headVerdict(response).rule == HeadRule::kAccepted;
}

}  // namespace ostrel::tavrin
