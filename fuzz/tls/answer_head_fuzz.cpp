// Feeds arbitrary heads to the response-head judge. Beyond not crashing, an accepted head
// must have the form the exchange relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/tls/answer_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  if (ostrel::tavrin::answerHead(head)) {
    const bool shaped = head.starts_with("HTTP/1.1 200") &&
                        head.find("\r\n\r\n") != std::string_view::npos &&
                        head.find("409") != std::string_view::npos;
    if (!shaped) std::abort();
  }
  return 0;
}
