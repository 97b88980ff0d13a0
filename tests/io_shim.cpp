// SPDX-License-Identifier: MIT
// LD_PRELOAD shim that makes the converter's file I/O misbehave on demand,
// for files only (descriptors above 2):
//   TARN_READ_FAIL_AFTER=N  reads (and reads at an offset) fail with EIO once N
//                           bytes have been read;
//   TARN_WRITE_CHUNK=N      every write takes at most N bytes;
//   TARN_WRITE_ZERO_AFTER=N once N bytes have been written, writes take no
//                           byte and report no error (they return 0); after
//                           1000 of those they fail with ENOSPC, so that a
//                           caller that keeps trying shows as a wrong
//                           message, not as a test that never ends;
//   TARN_CLOSE_FAILS=1      every close (which still closes) reports EIO;
//   TARN_TMPFILE_ERRNO=N    an open with O_TMPFILE fails with errno N;
//   TARN_RENAME_FAILS=1     every rename fails with EIO, renaming nothing.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

long env_number(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atol(v) : -1;
}

long bytes_read;
long bytes_written;
long zero_writes;

}  // namespace

// Reads at a file position and at an offset count against one budget.
template <class Read>
ssize_t counted_read(int fd, size_t n, Read real) {
  long limit = env_number("TARN_READ_FAIL_AFTER");
  if (fd > 2 && limit >= 0) {
    if (bytes_read >= limit) {
      errno = EIO;
      return -1;
    }
    n = std::min<size_t>(n, static_cast<size_t>(limit - bytes_read));
  }
  ssize_t got = real(n);
  if (got > 0 && fd > 2) bytes_read += got;
  return got;
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  static auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
  return counted_read(fd, n, [&](size_t m) { return real(fd, buf, m); });
}

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
  static auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(dlsym(RTLD_NEXT, "pread64"));
  return counted_read(fd, n, [&](size_t m) { return real(fd, buf, m, offset); });
}

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) { return pread64(fd, buf, n, offset); }

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = reinterpret_cast<ssize_t (*)(int, const void*, size_t)>(dlsym(RTLD_NEXT, "write"));
  long chunk = env_number("TARN_WRITE_CHUNK");
  if (fd > 2 && chunk > 0) n = std::min<size_t>(n, static_cast<size_t>(chunk));
  long zero_after = env_number("TARN_WRITE_ZERO_AFTER");
  if (fd > 2 && zero_after >= 0) {
    if (bytes_written >= zero_after) {
      if (++zero_writes <= 1000) return 0;
      errno = ENOSPC;
      return -1;
    }
    n = std::min<size_t>(n, static_cast<size_t>(zero_after - bytes_written));
  }
  ssize_t put = real(fd, buf, n);
  if (put > 0 && fd > 2) bytes_written += put;
  return put;
}

extern "C" int close(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "close"));
  int result = real(fd);
  if (fd > 2 && result == 0 && env_number("TARN_CLOSE_FAILS") == 1) {
    errno = EIO;
    return -1;
  }
  return result;
}

extern "C" int open(const char* path, int flags, ...) {
  static auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  long err = env_number("TARN_TMPFILE_ERRNO");
  if ((flags & O_TMPFILE) == O_TMPFILE && err > 0) {
    errno = static_cast<int>(err);
    return -1;
  }
  return real(path, flags, mode);
}

extern "C" int rename(const char* from, const char* to) {
  static auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
  if (env_number("TARN_RENAME_FAILS") == 1) {
    errno = EIO;
    return -1;
  }
  return real(from, to);
}
