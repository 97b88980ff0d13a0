// SPDX-License-Identifier: MIT
// The I/O floor of a conversion: what tarnconv must do at the least, and no
// more. It reads the input in blocks of 16 KB, as the converter does, and
// writes `count` fresh copies of a TRN file converted beforehand, as the
// converter writes them: the 18-byte signature first, then 16 KB blocks,
// past the first megabyte the disk blocks reserved a megabyte ahead and
// those past the end given back. It works on as many threads as tarnconv would for `count` pages (as
// many as there are processors to run on, at most 64 and at most `count`),
// or on THREADS: each thread reads its share of the input and writes every
// THREADS-th file. It writes nothing to standard output.
// With --folder, the least a conversion into a folder of many other files
// must do: the folder is read once, whole, before the pages, and each file
// is written under a temporary name of its own and renamed into place.
// usage: io_floor [--folder] INPUT PAGE.TRN COUNT OUTPREFIX [THREADS]  (writes OUTPREFIX01.TRN, ...)
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

constexpr off_t reserve_from = 1 << 20, reserve_step = 1 << 20;

bool write_trn(int fd, const std::vector<unsigned char>& trn) {
  bool ok = write_all(fd, trn.data(), signature);
  off_t reserved = 0;
  for (std::size_t at = signature; ok && at < trn.size(); at += block) {
    const std::size_t n = std::min(block, trn.size() - at);
    const auto end = static_cast<off_t>(at + n);
    if (end > reserve_from && end > reserved) {
      const off_t from = std::max(static_cast<off_t>(at), reserved);
      reserved = end + reserve_step;
      fallocate(fd, FALLOC_FL_KEEP_SIZE, from, reserved - from);
    }
    ok = write_all(fd, trn.data() + at, n);
  }
  if (reserved > static_cast<off_t>(trn.size()) && ftruncate(fd, static_cast<off_t>(trn.size())) != 0) ok = false;
  return close(fd) == 0 && ok;
}

bool write_page(const std::string& path, const std::vector<unsigned char>& trn) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  return fd >= 0 && write_trn(fd, trn);
}

// As write_page, through ".NAME.XXXXXX" beside it, renamed once written.
bool write_page_renamed(const std::string& path, const std::vector<unsigned char>& trn) {
  const std::size_t name_at = path.rfind('/') + 1;
  std::string temporary = path.substr(0, name_at) + "." + path.substr(name_at) + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return false;
  if (write_trn(fd, trn) && rename(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

// Every entry of the folder that holds `prefix`'s files, read once.
bool read_folder(const std::string& prefix) {
  const std::size_t slash = prefix.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : prefix.substr(0, slash + 1);
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::size_t names = 0;
  while (readdir(dir) != nullptr) ++names;
  closedir(dir);
  return names > 0;
}

// Bytes [from, to) of the input, a block at a time.
bool read_share(int fd, off_t from, off_t to) {
  unsigned char buf[block];
  while (from < to) {
    const ssize_t got = pread(fd, buf, std::min<off_t>(block, to - from), from);
    if (got < 0) return false;
    if (got == 0) break;
    from += got;
  }
  return true;
}

// As tarnconv chooses for a DCX of `pages` pages.
int default_threads(int pages) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return std::max(1, std::min({processors, 64, pages}));
}

}  // namespace

int main(int argc, char** argv) {
  const bool folder = argc > 1 && std::string(argv[1]) == "--folder";
  if (folder) {
    --argc;
    ++argv;
  }
  if (argc != 5 && argc != 6) {
    std::fputs("usage: io_floor [--folder] INPUT PAGE.TRN COUNT OUTPREFIX [THREADS]\n", stderr);
    return 2;
  }
  const std::vector<unsigned char> trn = slurp(argv[2]);
  const int in = open(argv[1], O_RDONLY);
  if (in < 0 || trn.size() < signature) return 1;
  const off_t size = lseek(in, 0, SEEK_END);
  const int count = std::atoi(argv[3]);
  const int threads = argc == 6 ? std::max(1, std::atoi(argv[5])) : default_threads(count);
  const std::string prefix = argv[4];
  std::atomic<bool> ok{size >= 0 && (!folder || read_folder(prefix))};
  const auto write = folder ? write_page_renamed : write_page;
  auto work = [&](int t) {
    // Blocks of the input shared out whole, as near equally as they go.
    const off_t blocks = (size + static_cast<off_t>(block) - 1) / static_cast<off_t>(block);
    const off_t from = blocks * t / threads * static_cast<off_t>(block);
    const off_t to = std::min<off_t>(size, blocks * (t + 1) / threads * static_cast<off_t>(block));
    if (!read_share(in, from, to)) ok = false;
    for (int page = t + 1; page <= count; page += threads) {
      char name[16];
      std::snprintf(name, sizeof name, "%02d.TRN", page);
      if (!write(prefix + name, trn)) ok = false;
    }
  };
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back(work, t);
  work(0);
  for (std::thread& t : others) t.join();
  close(in);
  return ok ? 0 : 1;
}
