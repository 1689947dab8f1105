// ostrel-tavrin: one request record in, one answer record out, one status line, then exit.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

#include "ostrel/config.h"
#include "relay/confinement.h"
#include "relay/dns/resolve.h"
#include "relay/dns/resolver_config.h"
#include "relay/limits.h"
#include "relay/populated_heap.h"
#include "relay/records.h"
#include "relay/started_bare.h"
#include "relay/tls/context.h"
#include "relay/tls/exchange.h"

namespace {

using ostrel::tavrin::kAnswerRecord;
using ostrel::tavrin::kLongRequest;
using ostrel::tavrin::kShortRequest;

using ostrel::tavrin::kExchangePhase;
using ostrel::tavrin::kExchangeTotal;
using ostrel::tavrin::kNameserverPort;
using ostrel::tavrin::kResolvePhase;
using ostrel::tavrin::kResolveTotal;
using ostrel::tavrin::kServicePort;
// One byte more than the longer request, so that a longer input is seen and refused.
constexpr std::size_t kReadLimit = kLongRequest + 1;

constexpr int kAnswered = 0;
constexpr int kRefused = 65;      // EX_DATAERR
constexpr int kUnavailable = 69;  // EX_UNAVAILABLE

// One write, its result deliberately untested: there is nowhere else to report.
template <std::size_t N>
int reported(const char (&line)[N], int status) {
  // N includes the terminating NUL, which is neither counted here nor written.
  static_assert(N - 1 <= ostrel::tavrin::kLongestStatusLine);
  [[maybe_unused]] const ssize_t ignored = write(2, line, N - 1);
  return status;
}

// Shares its exit status with noAnswer; only the status line tells the two apart.
int notConfined() { return reported("ostrel-tavrin: not confined, no answer\n", kUnavailable); }
int refused() { return reported("ostrel-tavrin: request refused\n", kRefused); }
int noAnswer() { return reported("ostrel-tavrin: no answer\n", kUnavailable); }

// The length decides which letters are allowed: 'C' or 'F' in a short record, 'K' or 'M' in a long
// one. A known letter in a record of the other length is refused.
bool validRequest(const std::uint8_t* record, std::size_t count) {
  if (count != kShortRequest && count != kLongRequest) return false;
  if (record[0] != 1) return false;
  if (count == kShortRequest) return record[1] == 'C' || record[1] == 'F';
  return record[1] == 'K' || record[1] == 'M';
}

// Carries on after a short write and retries after EINTR. A result of 0 is tested before errno,
// which write sets only when it fails.
bool written(const std::vector<std::uint8_t>& answer) {
  std::size_t done = 0;
  while (done < answer.size()) {
    const ssize_t result = write(1, answer.data() + done, answer.size() - done);
    if (result > 0) {
      done += static_cast<std::size_t>(result);
    } else if (result == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The order of steps matters: nameservers and the TLS context are loaded while their files can
// still be read, and standard input is touched only once confinement has succeeded.
int main() {
  using namespace ostrel;
  using namespace ostrel::tavrin;

  if (!startedBare()) return notConfined();
  heapMadePresent();
  const std::vector<Address> servers = systemNameservers();
  // If the library setup fails, trusted is not called and the null context is reported only after
  // the request has been checked.
  const std::shared_ptr<ssl_ctx_st> context = librarySetForOneExchange() ? trusted({}) : nullptr;
  // Both files above are unreadable from here on.
  if (!confineBeforeFirstByte()) return notConfined();

  std::uint8_t buffer[kReadLimit];
  std::size_t count = 0;
  // The request may arrive in pieces, so reading goes on until end of input or a full buffer; the
  // sender has to close its end after the record. A full buffer has a length that validRequest
  // refuses.
  while (count < kReadLimit) {
    const ssize_t result = read(0, buffer + count, kReadLimit - count);
    if (result > 0) {
      count += static_cast<std::size_t>(result);
    } else if (result == 0) {
      break;
    } else if (errno != EINTR) {
      return refused();
    }
  }
  if (!validRequest(buffer, count)) return refused();

  // Tested only now, so that an invalid request always yields 65.
  if (!context || servers.empty()) return noAnswer();
  // With at most three servers, phases of 2000 ms each add up to exactly the total of 6000 ms.
  const std::vector<Address> addresses =
      resolve(servers, config::kServiceHost, kNameserverPort, kResolvePhase, kResolveTotal);
  if (addresses.empty()) return noAnswer();

  std::vector<std::uint8_t> answer;
  {
    const std::vector<std::uint8_t> request(buffer, buffer + count);
    // Only the first address found is tried; a failure there is not repeated with the others.
    answer = exchange(addresses.front(), config::kServiceHost, context, request, kServicePort,
                      kExchangePhase, kExchangeTotal);
  }
  // The size is checked before writing, so an answer of another length, or an empty one, puts
  // nothing on standard output.
  if (answer.size() == kAnswerRecord && written(answer)) {
    return reported("ostrel-tavrin: answered\n", kAnswered);
  }
  return noAnswer();
}
