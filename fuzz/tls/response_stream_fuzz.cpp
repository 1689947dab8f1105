// Drives the exchange's read decisions over a plain byte stream cut into reads of varying
// size, as a TLS connection would deliver it. Input: one byte of read-size seed, then the
// stream. Checks the bounds the exchange promises, whatever the stream holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/tls/response.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ostrel::tavrin;
  if (size < 1) return 0;
  unsigned cut = data[0];  // each read delivers between 1 and `wanted` bytes, chosen from this
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  Response response;
  Reading state = Reading::kMore;
  for (;;) {
    std::size_t wanted = 0;
    state = beforeRead(response, wanted);
    if (state != Reading::kMore) break;
    require(wanted >= 1 && wanted <= kLargestRead);
    if (response.headEnd)
      require(response.buffer.size() + wanted <= *response.headEnd + kAnswerSize);
    if (stream.empty()) return 0;  // the connection ended: a failed read
    cut = cut * 33 + 7;
    const std::size_t got = std::min<std::size_t>({wanted, stream.size(), 1 + cut % wanted});
    const bool headKnown = response.headEnd.has_value();
    response.buffer.append(stream.substr(0, got));
    stream.remove_prefix(got);
    require(response.buffer.size() < kResponseLimit + kLargestRead);
    state = afterRead(response, headKnown);
    if (state != Reading::kMore) break;
  }
  const auto answer = answerWithin(response);
  if (state == Reading::kRefused) return 0;
  if (answer) {
    const std::string_view all(response.buffer);
    const std::size_t first = all.find(kHeadEnd);
    require(first != std::string_view::npos && first + kHeadEnd.size() == *response.headEnd);
    require(*response.headEnd <= kResponseLimit);
    require(answer->size() == kAnswerSize && answerHead(all.substr(0, *response.headEnd)));
    require(answer->data() + kAnswerSize == all.data() + all.size());
  }
  return 0;
}
