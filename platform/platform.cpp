// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

bool same_ignoring_case(const std::string& a, const char* b) {
  auto upper = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; };
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[i]))) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// The entry of `dir` that `name` stands for: itself when it exists, otherwise
// the least entry (in byte order) equal to it but for case, otherwise itself.
std::string match_entry(const std::string& dir, const std::string& name) {
  struct stat st {};
  if (name == "." || name == ".." || lstat((dir + name).c_str(), &st) == 0) return name;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return name;
  std::string best;
  while (const dirent* e = readdir(d)) {
    if (same_ignoring_case(name, e->d_name) && (best.empty() || std::strcmp(e->d_name, best.c_str()) < 0)) {
      best = e->d_name;
    }
  }
  closedir(d);
  return best.empty() ? name : best;
}

}  // namespace

std::string resolve_name(const std::string& dosname) {
  std::string rest = dosname.size() >= 2 && dosname[1] == ':' ? dosname.substr(2) : dosname;
  std::replace(rest.begin(), rest.end(), '\\', '/');
  std::string path = rest.starts_with('/') ? "/" : "";
  std::size_t start = path.size();
  while (start <= rest.size()) {
    std::size_t end = std::min(rest.find('/', start), rest.size());
    std::string component = rest.substr(start, end - start);
    if (!component.empty()) {
      path += match_entry(path, component);
      if (end < rest.size()) path += '/';
    }
    start = end + 1;
  }
  return path;
}

int open_input(const std::string& dosname) {
  int fd = open(resolve_name(dosname).c_str(), O_RDONLY);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return -1;
  }
  return fd;
}

long write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return -1;
    if (w == 0) {  // nothing taken and no error told: trying again would loop for ever
      errno = EIO;
      return -1;
    }
    done += static_cast<std::size_t>(w);
  }
  return static_cast<long>(done);
}

long read_some(int fd, void* data, std::size_t n) {
  ssize_t r;
  do {
    r = read(fd, data, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

long read_some_at(int fd, void* data, std::size_t n, std::int64_t offset) {
  ssize_t r;
  do {
    r = pread(fd, data, n, static_cast<off_t>(offset));
  } while (r < 0 && errno == EINTR);
  return r;
}

long read_full_at(int fd, void* data, std::size_t n, std::int64_t offset) {
  auto* p = static_cast<unsigned char*>(data);
  std::size_t done = 0;
  while (done < n) {
    long r = read_some_at(fd, p + done, n - done, offset + static_cast<std::int64_t>(done));
    if (r < 0) return -1;
    if (r == 0) break;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<long>(done);
}

std::int64_t file_size(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

int close_file(int fd) { return close(fd); }

bool can_seek(int fd) { return lseek(fd, 0, SEEK_CUR) >= 0; }

int open_temporary() {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string dir = tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
#ifdef O_TMPFILE
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR, 0600);
  // A file system without O_TMPFILE says EOPNOTSUPP; a kernel without it
  // opens the folder itself, which fails with EISDIR. Either way the same
  // folder is tried the other way; any other failure is the answer.
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
#endif
  std::string name = dir + "/tarnconvXXXXXX";
  const int named = mkstemp(name.data());
  if (named < 0) return -1;
  if (unlink(name.c_str()) < 0) {
    const int err = errno;
    close(named);
    errno = err;
    return -1;
  }
  return named;
}

CopyFailure copy_all(int from, int to) {
  unsigned char block[65536];
  for (;;) {
    const long got = read_some(from, block, sizeof block);
    if (got < 0) return CopyFailure::read;
    if (got == 0) return CopyFailure::none;
    if (write_all(to, block, static_cast<std::size_t>(got)) < 0) return CopyFailure::write;
  }
}

void message(const char* format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  // va_start has set `args`; clang-tidy 14 finds it unset only when it
  // analyses several files in one run.
  std::vfprintf(stderr, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
}

std::string error_report(const std::string& prefix, int err) {
  const std::string text = std::strerror(err);
  return (prefix.empty() ? text : prefix + ": " + text) + "\n";
}

void report_error(const std::string& prefix, int err) { message("%s", error_report(prefix, err).c_str()); }

}  // namespace platform
