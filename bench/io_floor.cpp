// SPDX-License-Identifier: MIT
// The I/O floor of a conversion: what tarnconv must do at the least, and no
// more. It reads the input in blocks of 16 KB, as the converter does, and
// writes `count` fresh copies of a TRN file converted beforehand, the
// 18-byte signature first and then 16 KB blocks, as the converter writes
// them. It writes nothing to standard output.
// usage: io_floor INPUT PAGE.TRN COUNT OUTPREFIX  (writes OUTPREFIX01.TRN, ...)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::size_t block = 16384;
constexpr std::size_t signature = 18;

bool write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::vector<unsigned char> slurp(const char* path) {
  std::vector<unsigned char> data;
  const int fd = open(path, O_RDONLY);
  unsigned char buf[block];
  ssize_t got;
  while (fd >= 0 && (got = read(fd, buf, sizeof buf)) > 0) data.insert(data.end(), buf, buf + got);
  if (fd >= 0) close(fd);
  return data;
}

bool write_page(const std::string& path, const std::vector<unsigned char>& trn) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return false;
  bool ok = write_all(fd, trn.data(), signature);
  for (std::size_t at = signature; ok && at < trn.size(); at += block) {
    ok = write_all(fd, trn.data() + at, std::min(block, trn.size() - at));
  }
  return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: io_floor INPUT PAGE.TRN COUNT OUTPREFIX\n", stderr);
    return 2;
  }
  const std::vector<unsigned char> trn = slurp(argv[2]);
  const int in = open(argv[1], O_RDONLY);
  if (in < 0 || trn.size() < signature) return 1;
  unsigned char buf[block];
  while (read(in, buf, sizeof buf) > 0) {
  }
  close(in);
  const int count = std::atoi(argv[3]);
  for (int page = 1; page <= count; ++page) {
    char name[16];
    std::snprintf(name, sizeof name, "%02d.TRN", page);
    if (!write_page(argv[4] + std::string(name), trn)) return 1;
  }
  return 0;
}
