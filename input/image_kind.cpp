// SPDX-License-Identifier: MIT
#include "input/image_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "input/pcx_format.h"
#include "page/layouts.h"
#include "platform/platform.h"

namespace {

bool one_of(unsigned char value, std::initializer_list<unsigned char> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool is_regular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ImageKind image_kind(std::span<const unsigned char> head) {
  // Tested first and on its own length, so a DCX file shorter than a PCX header is still
  // recognised.
  if (head.size() >= sizeof dcx::signature && std::memcmp(head.data(), dcx::signature, sizeof dcx::signature) == 0) {
    return ImageKind::dcx;
  }
  // The size test guards the indexing after it. This is stricter than PcxHeaderReader, which
  // ignores the version and takes any non-zero encoding as runs.
  if (head.size() >= pcx::header_size && head[0] == pcx::maker_mark && one_of(head[pcx::version_at], {0, 2, 3, 4, 5}) &&
      one_of(head[pcx::encoding_at], {0, 1}) && bits_are_read(head[pcx::bits_per_pixel_at])) {
    return ImageKind::pcx;
  }
  return ImageKind::none;
}

ImageKind image_kind_of(int fd) {
  if (!is_regular(fd)) return ImageKind::none;
  unsigned char head[pcx::header_size];
  const long got = platform::read_full_at(fd, head, sizeof head, 0);
  if (got < 0) return ImageKind::none;
  // The span covers only the bytes read, so the uninitialised rest of `head` is never examined
  // after a short read.
  return image_kind(std::span<const unsigned char>(head, static_cast<std::size_t>(got)));
}

ImageKind image_kind_of(const std::string& path) {
  // Only a regular file is opened: opening a FIFO or a device can wait or
  // act on the device.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ImageKind::none;
  // The path may name something else by now: O_NONBLOCK keeps a FIFO from blocking the open,
  // O_NOCTTY keeps a terminal from becoming the controlling one, and the descriptor overload
  // checks the type again.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ImageKind::none;
  const ImageKind kind = image_kind_of(fd);
  close(fd);
  return kind;
}
