// SPDX-License-Identifier: MIT
#include "input/image_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

namespace {

// Sorts a file into PCX, DCX or neither from at most its first 128 bytes. The path overload opens
// the file and hands its descriptor to the next overload, which reads the head and passes it to
// the span overload to decide. A failure on the way gives none, the same answer as for a file of
// another kind.
constexpr std::size_t pcx_header_size = 128;

bool one_of(unsigned char value, std::initializer_list<unsigned char> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool is_regular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

ImageKind image_kind(std::span<const unsigned char> head) {
  if (head.size() >= sizeof dcx_signature && std::memcmp(head.data(), dcx_signature, sizeof dcx_signature) == 0) {
    return ImageKind::dcx;
  }
  // The length test comes first, so the indexing stays in bounds: 127 bytes starting 0A 05 01 08
  // give none, 128 give pcx.
  if (head.size() >= pcx_header_size && head[0] == 0x0A && one_of(head[1], {0, 2, 3, 4, 5}) &&
      one_of(head[2], {0, 1}) && one_of(head[3], {0, 1, 2, 4, 8})) {
    return ImageKind::pcx;
  }
  return ImageKind::none;
}

ImageKind image_kind_of(int fd) {
  if (!is_regular(fd)) return ImageKind::none;
  unsigned char head[pcx_header_size];
  const long got = platform::read_full_at(fd, head, sizeof head, 0);
  if (got < 0) return ImageKind::none;
  // Only the bytes read are passed on, as a short file leaves the rest of `head` uninitialised.
  return image_kind(std::span<const unsigned char>(head, static_cast<std::size_t>(got)));
}

ImageKind image_kind_of(const std::string& path) {
  // Only a regular file is opened: opening a FIFO or a device can wait or
  // act on the device.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ImageKind::none;
  // The path may name something else since the stat: O_NONBLOCK keeps a FIFO from blocking the
  // open, and the descriptor overload checks the type again.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ImageKind::none;
  const ImageKind kind = image_kind_of(fd);
  close(fd);
  return kind;
}
