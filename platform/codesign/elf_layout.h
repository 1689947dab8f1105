// Strict structural check of the signed code as an ELF64 image.
#pragma once

#include <cstdint>
#include <span>

namespace ostrel::codesign {

// True when `code` is a little-endian ELF64 executable or shared object whose header,
// program header table, section header table, segments and sections all lie within
// `code`: nothing the loader or a tool reads by the headers' word can reach past it,
// so nothing of the signature block that follows is part of the program.
bool elfWithin(std::span<const std::uint8_t> code);

}  // namespace ostrel::codesign
