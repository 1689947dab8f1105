#include "platform/codesign/image_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel::codesign {
namespace {

// MFD_EXEC (Linux 6.3): executable whatever vm.memfd_noexec says for unflagged files.
constexpr unsigned kMemfdExec = 0x0010U;

// The size of a regular file within the limit; nothing otherwise.
std::optional<std::size_t> regularSize(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kMaxImageSize)
    return std::nullopt;
  return static_cast<std::size_t>(status.st_size);
}

}  // namespace

std::optional<Image> imageRead(const char* path) {
  const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  return imageRead(fd.get());
}

std::optional<Image> imageRead(int fd) {
  const auto expected = regularSize(fd);
  if (!expected) return std::nullopt;
  // One byte more than fstat promised is room to notice a file that grew. Not cleared
  // first: only the bytes the reads fill are ever looked at.
  const std::size_t room = *expected + 1;
  Image image{std::make_unique_for_overwrite<std::uint8_t[]>(room), 0};
  while (image.size < room) {
    const ssize_t count = pread(fd, image.bytes.get() + image.size, room - image.size,
                                static_cast<off_t>(image.size));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    image.size += static_cast<std::size_t>(count);
  }
  if (image.size != *expected) return std::nullopt;
  return image;
}

std::optional<std::vector<std::uint8_t>> imageBytes(const char* path) {
  const auto image = imageRead(path);
  if (!image) return std::nullopt;
  const auto bytes = image->view();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

SealedView::~SealedView() {
  if (!bytes.empty()) munmap(const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<SealedView> sealedView(int fd) {
  const auto size = regularSize(fd);
  const int seals = fcntl(fd, F_GET_SEALS);
  if (!size || *size == 0 || seals < 0 || (seals & kImageSeals) != kImageSeals) return std::nullopt;
  void* mapped = mmap(nullptr, *size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return std::nullopt;
  SealedView view;
  view.bytes = {static_cast<const std::uint8_t*>(mapped), *size};
  return view;
}

UniqueFd sealedCopy(int source, const char* name) {
  const auto expected = regularSize(source);
  if (!expected) return {};
  UniqueFd copy(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | kMemfdExec));
  // Kernels older than the exec flag refuse it; their memory files are executable anyway.
  if (!copy.valid() && errno == EINVAL)
    copy.reset(memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy.valid()) return {};
  // The kernel copies page by page; the source's offset is left alone. One byte more than
  // promised is asked for, to notice a file that grew.
  off_t offset = 0;
  for (;;) {
    const ssize_t count =
        sendfile(copy.get(), source, &offset, *expected + 1 - static_cast<std::size_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return {};
    if (count == 0 || static_cast<std::size_t>(offset) > *expected) break;
  }
  if (static_cast<std::size_t>(offset) != *expected) return {};
  if (fcntl(copy.get(), F_ADD_SEALS, kImageSeals) != 0) return {};
  return copy;
}

}  // namespace ostrel::codesign
