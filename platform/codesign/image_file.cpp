#include "platform/codesign/image_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace ostrel::codesign {

std::optional<Image> imageRead(const char* path) {
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return std::nullopt;
  struct stat status {};
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kMaxImageSize) return std::nullopt;
  const std::size_t expected = static_cast<std::size_t>(status.st_size);
  // One byte more than fstat promised is room to notice a file that grew. Not cleared
  // first: only the bytes the reads fill are ever looked at.
  const std::size_t room = expected + 1;
  Image image{std::make_unique_for_overwrite<std::uint8_t[]>(room), 0};
  while (image.size < room) {
    const ssize_t count = read(fd.get(), image.bytes.get() + image.size, room - image.size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    image.size += static_cast<std::size_t>(count);
  }
  if (image.size != expected) return std::nullopt;
  return image;
}

std::optional<std::vector<std::uint8_t>> imageBytes(const char* path) {
  const auto image = imageRead(path);
  if (!image) return std::nullopt;
  const auto bytes = image->view();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

}  // namespace ostrel::codesign
