// The ELF64 layout check. An image that passes must keep every region its headers name
// (header, both tables, every segment's file bytes, every section with file bytes) inside
// the code: checked here with 128-bit sums, so that an offset plus size that wraps in
// 64 bits is caught, and by touching each region's last byte in the exactly sized input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <span>

#include "platform/codesign/elf_layout.h"

namespace {

volatile std::uint8_t touched;

template <typename T>
T at(const std::uint8_t* data, std::uint64_t offset) {
  T value;
  std::memcpy(&value, data + offset, sizeof value);
  return value;
}

void inside(const std::uint8_t* data, std::size_t size, std::uint64_t offset,
            unsigned __int128 length, const char* what) {
  if (static_cast<unsigned __int128>(offset) + length > size) {
    std::fprintf(stderr, "elf layout: %s reaches past the code\n", what);
    std::abort();
  }
  if (length > 0) touched = data[offset + static_cast<std::uint64_t>(length) - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!ostrel::codesign::elfWithin({data, size})) return 0;
  inside(data, size, 0, sizeof(Elf64_Ehdr), "the header");
  const auto header = at<Elf64_Ehdr>(data, 0);
  inside(data, size, header.e_phoff,
         static_cast<unsigned __int128>(header.e_phnum) * header.e_phentsize,
         "the program header table");
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto segment =
        at<Elf64_Phdr>(data, header.e_phoff + std::uint64_t{i} * header.e_phentsize);
    inside(data, size, segment.p_offset, segment.p_filesz, "a segment");
  }
  if (header.e_shoff == 0) {
    if (header.e_shnum != 0) std::abort();  // a count without a table
    return 0;
  }
  inside(data, size, header.e_shoff,
         static_cast<unsigned __int128>(header.e_shnum) * header.e_shentsize,
         "the section header table");
  if (header.e_shstrndx >= header.e_shnum) {
    std::fprintf(stderr, "elf layout: section name table index past the table\n");
    std::abort();
  }
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const auto section =
        at<Elf64_Shdr>(data, header.e_shoff + std::uint64_t{i} * header.e_shentsize);
    if (section.sh_type == SHT_NOBITS || section.sh_type == SHT_NULL) continue;
    inside(data, size, section.sh_offset, section.sh_size, "a section");
  }
  return 0;
}
