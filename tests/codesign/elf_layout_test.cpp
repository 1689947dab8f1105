// The structural ELF check: the probe passes; each header field that could point past the
// code, or a form the check does not accept, fails.
#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <functional>

#include "platform/codesign/elf_layout.h"
#include "platform/codesign/image_file.h"
#include "tests/fixtures/codesign/pki.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes probe() { return ostrel::test::codesign::bytesOf(ostrel::test::codesign::probePath()); }

// Hands the change a copy of the probe's header and writes it back, so that a row differs from a
// valid file only in the field it sets. The header goes through memcpy because a byte vector is
// not an Elf64_Ehdr to be accessed in place.
Bytes withHeader(const std::function<void(Elf64_Ehdr&)>& change) {
  Bytes code = probe();
  Elf64_Ehdr header;
  std::memcpy(&header, code.data(), sizeof header);
  change(header);
  std::memcpy(code.data(), &header, sizeof header);
  return code;
}

TEST(ElfLayout, AcceptsTheProbeWithOrWithoutTrailingBytes) {
  Bytes code = probe();
  ASSERT_GT(code.size(), sizeof(Elf64_Ehdr));
  EXPECT_TRUE(ostrel::codesign::elfWithin(code));
  // The header still describes the shorter file. The tables must lie within the bytes given, but
  // need not reach their end.
  code.resize(code.size() + 4096, 0);
  EXPECT_TRUE(ostrel::codesign::elfWithin(code));
}

TEST(ElfLayout, RefusesHeadersThatReachOutOrDeviate) {
  const Bytes code = probe();
  // With an offset of size - 8 a table starts inside the file, but its first entry (56 bytes for a
  // program header, 64 for a section header) runs past the end. The overflow row uses 2^64 - 9:
  // adding one 56-byte entry wraps round to 47, which a plain comparison of the sum with the size
  // would accept.
  const std::uint64_t size = code.size();
  const struct {
    const char* name;
    // The two cuts sit on either side of the 64-byte header: 63 bytes lack its last byte, while 64
    // hold all of it and none of the tables it points to.
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"header cut short", Bytes(code.begin(), code.begin() + 63)},
      {"headers cut off", Bytes(code.begin(), code.begin() + 64)},
      {"bad magic", withHeader([](Elf64_Ehdr& h) { h.e_ident[EI_MAG1] = 'X'; })},
      {"32-bit class", withHeader([](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; })},
      {"big-endian", withHeader([](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; })},
      {"relocatable object", withHeader([](Elf64_Ehdr& h) { h.e_type = ET_REL; })},
      {"header size", withHeader([](Elf64_Ehdr& h) { h.e_ehsize = 65; })},
      {"no program headers", withHeader([](Elf64_Ehdr& h) { h.e_phnum = 0; })},
      {"extended program header count", withHeader([](Elf64_Ehdr& h) { h.e_phnum = PN_XNUM; })},
      {"program header entry size", withHeader([](Elf64_Ehdr& h) { h.e_phentsize = 48; })},
      {"program header table past the end",
       withHeader([&](Elf64_Ehdr& h) { h.e_phoff = size - 8; })},
      {"program header offset overflows",
       withHeader([](Elf64_Ehdr& h) { h.e_phoff = ~std::uint64_t{0} - 8; })},
      {"section header table past the end",
       withHeader([&](Elf64_Ehdr& h) { h.e_shoff = size - 8; })},
      {"section header entry size", withHeader([](Elf64_Ehdr& h) { h.e_shentsize = 40; })},
      {"section name table index", withHeader([](Elf64_Ehdr& h) { h.e_shstrndx = h.e_shnum; })},
      {"extended section count", withHeader([](Elf64_Ehdr& h) { h.e_shnum = 0; })},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(ostrel::codesign::elfWithin(c.bytes)) << c.name;
}

}  // namespace

namespace {

// A snapshot is only ever taken of a regular file whose size holds still while it is read.
TEST(ImageRead, RefusesWhatIsNotAStableRegularFile) {
  // A directory, a device and a missing path are no regular files. The status file under /proc
  // does look like one, but reports size 0 and still yields text when read.
  for (const char* path : {"/", "/dev/null", "/nonexistent/ostrel", "/proc/self/status"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(ostrel::codesign::imageRead(path).has_value());
  }
}

}  // namespace
