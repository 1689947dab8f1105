/*
 * Tests a request record's size and its first two bytes, and reports the first rule that fails.
 * Nothing past the second byte is examined.
 */
#include "check/checks.h"
#include "relay/records.h"

namespace ostrel::check {

using namespace ostrel::tavrin;

// The relay's own test of a request record, before it asks any nameserver.
Finding requestAcceptable(const std::string& path, const std::vector<std::uint8_t>& request) {
  const std::string size = std::to_string(request.size());
  // The size goes first: it rules out an empty record before bytes 0 and 1 are indexed, and it
  // selects the set of kinds that applies below.
  if (request.size() != kShortRequest && request.size() != kLongRequest) {
    return failed("request: " + path + " holds " + size + " bytes: a request record has " +
                  std::to_string(kShortRequest) + " or " + std::to_string(kLongRequest));
  }
  const bool shortKind = request[1] == 'C' || request[1] == 'F';
  const bool longKind = request[1] == 'K' || request[1] == 'M';
  // Kind and size must agree: a record of kShortRequest bytes whose second byte is K is refused,
  // though K is valid at the long size.
  if (request[0] != 1 || (request.size() == kShortRequest ? !shortKind : !longKind)) {
    return failed("request: " + path +
                  " is refused by the relay: a record begins with byte 1, then C or F (" +
                  std::to_string(kShortRequest) + " bytes) or K or M (" +
                  std::to_string(kLongRequest) + " bytes)");
  }
  return passed("request: " + path + ", " + size + " bytes, a record the relay accepts");
}

}  // namespace ostrel::check
