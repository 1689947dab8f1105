#include "platform/codesign/elf_layout.h"

#include <cstring>
#include <elf.h>

namespace ostrel::codesign {

namespace {

// [offset, offset + size) within a region of `length` bytes, without overflow.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t length) {
  return offset <= length && size <= length - offset;
}

template <typename T>
T at(std::span<const std::uint8_t> code, std::uint64_t offset) {
  T value;
  std::memcpy(&value, code.data() + offset, sizeof value);
  return value;
}

bool identOk(const Elf64_Ehdr& header) {
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == ELFDATA2LSB &&
         header.e_ident[EI_VERSION] == EV_CURRENT && header.e_version == EV_CURRENT &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN) &&
         header.e_ehsize == sizeof(Elf64_Ehdr);
}

bool segmentsWithin(std::span<const std::uint8_t> code, const Elf64_Ehdr& header) {
  if (header.e_phnum == 0) return false;  // nothing to load
  if (header.e_phnum == PN_XNUM || header.e_phentsize != sizeof(Elf64_Phdr)) return false;
  const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (!within(header.e_phoff, tableSize, code.size())) return false;
  for (std::uint64_t i = 0; i < header.e_phnum; ++i) {
    const auto segment = at<Elf64_Phdr>(code, header.e_phoff + i * sizeof(Elf64_Phdr));
    if (!within(segment.p_offset, segment.p_filesz, code.size())) return false;
    if (segment.p_type == PT_LOAD && segment.p_filesz > segment.p_memsz) return false;
  }
  return true;
}

bool sectionsWithin(std::span<const std::uint8_t> code, const Elf64_Ehdr& header) {
  if (header.e_shoff == 0) return header.e_shnum == 0 && header.e_shstrndx == SHN_UNDEF;
  // Extended numbering (count or string table index kept in section 0) is not accepted.
  if (header.e_shnum == 0 || header.e_shentsize != sizeof(Elf64_Shdr)) return false;
  if (header.e_shstrndx >= header.e_shnum) return false;
  const std::uint64_t tableSize = std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
  if (!within(header.e_shoff, tableSize, code.size())) return false;
  for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
    const auto section = at<Elf64_Shdr>(code, header.e_shoff + i * sizeof(Elf64_Shdr));
    if (section.sh_type == SHT_NOBITS || section.sh_type == SHT_NULL) continue;
    if (!within(section.sh_offset, section.sh_size, code.size())) return false;
  }
  return true;
}

}  // namespace

bool elfWithin(std::span<const std::uint8_t> code) {
  if (code.size() < sizeof(Elf64_Ehdr)) return false;
  const auto header = at<Elf64_Ehdr>(code, 0);
  return identOk(header) && segmentsWithin(code, header) && sectionsWithin(code, header);
}

}  // namespace ostrel::codesign
