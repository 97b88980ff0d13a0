// SPDX-License-Identifier: MIT
#include "input/byte_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

// Each partial read goes through the virtual read_at, so files and memory share one loop, and a
// subclass supplies only single reads.
long ByteSource::read_full_at(void* data, std::size_t n, std::int64_t offset) {
  return platform::read_full_with(
      [this](void* at, std::size_t k, std::int64_t from) { return read_at(at, k, from); }, data, n, offset);
}

long FileSource::read_at(void* data, std::size_t n, std::int64_t offset) {
  const long got = platform::read_some_at(fd_, data, n, offset);
  // Negated so that an error can't be mistaken for a count.
  return got < 0 ? -errno : got;
}

std::int64_t FileSource::size() {
  const std::int64_t size = platform::file_size(fd_);
  return size < 0 ? -errno : size;
}

long MemorySource::read_at(void* data, std::size_t n, std::int64_t offset) {
  if (offset < 0) return -EINVAL;  // as pread says
  // Must precede the subtraction below, which would wrap for an offset past the end. Of 10 bytes,
  // offset 8 with n 4 copies 2.
  if (static_cast<std::uint64_t>(offset) >= size_) return 0;
  const std::size_t taken = std::min(n, size_ - static_cast<std::size_t>(offset));
  std::memcpy(data, data_ + offset, taken);
  return static_cast<long>(taken);
}
