// Whole transfers on blocking descriptors. Every function retries a call a signal
// interrupted; a write or send that moves nothing is a failure, a read that returns nothing
// is the end of input, and any other error fails the whole transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrel {

// True once all `length` bytes are written.
bool writtenAll(int fd, const void* bytes, std::size_t length);

// writtenAll through send(2), for the flags only it has (MSG_NOSIGNAL).
bool sentAll(int fd, const void* bytes, std::size_t length, int flags);

// Appends everything up to the end of input; false on a read error or once more than
// `limit` bytes in all would be held.
bool readToEnd(int fd, std::vector<std::uint8_t>& bytes, std::size_t limit);
bool readToEnd(int fd, std::string& text, std::size_t limit);

}  // namespace ostrel
