// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/standard_streams.h"

namespace platform {

std::string upper_case(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return upper_case(c); });
  return upper;
}

std::string posix_form(std::string_view dosname) {
  std::string rest(dosname.substr(drive_length(dosname)));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  return rest;
}

namespace {


// Whether `entry` upper-cased is `wanted`, with no string made for it: a
// folder's every entry goes through here.
bool upper_case_equals(const char* entry, const std::string& wanted) {
  std::size_t i = 0;
  for (; entry[i] != '\0'; ++i) {
    if (i == wanted.size() || upper_case(entry[i]) != wanted[i]) return false;
  }
  return i == wanted.size();
}

// Whether `name` in `dir` stands for itself: it exists as written, or is
// "." or "..".
bool exists_as_written(const std::string& dir, const std::string& name) {
  struct stat st {};
  return name == "." || name == ".." || lstat((dir + name).c_str(), &st) == 0;
}

// Each entry of `dir` (the working folder when empty) in turn; false when
// the folder cannot be read.
template <class Visit>
bool each_entry(const std::string& dir, Visit visit) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  // Memory for reading the folder that cannot be had is no answer about
  // the names in it.
  if (d == nullptr && errno == ENOMEM) throw std::bad_alloc();
  if (d == nullptr) return false;
  while (const dirent* e = readdir(d)) visit(e->d_name);
  closedir(d);
  return true;
}

// The least entry of `dir` (in byte order) that upper-cased is `wanted`, or
// "" when there is none.
std::string least_match(const std::string& dir, const std::string& wanted) {
  std::string best;
  each_entry(dir, [&](const char* entry) {
    if (upper_case_equals(entry, wanted) && (best.empty() || std::strcmp(entry, best.c_str()) < 0)) best = entry;
  });
  return best;
}

// The entry of `dir` that `name` stands for: itself when it exists, otherwise
// the least entry (in byte order) equal to it but for case, otherwise itself.
std::string match_entry(const std::string& dir, const std::string& name) {
  if (exists_as_written(dir, name)) return name;
  std::string best = least_match(dir, upper_case(name));
  return best.empty() ? name : best;
}

// The path `rest` ("/" separating its components) stands for, each
// component matched in the folder the components before it lead to by
// match(dir, component, is_last).
template <class Match>
std::string resolve_components(const std::string& rest, Match match) {
  std::string path = rest.starts_with('/') ? "/" : "";
  std::size_t start = path.size();
  while (start <= rest.size()) {
    std::size_t end = std::min(rest.find('/', start), rest.size());
    std::string component = rest.substr(start, end - start);
    if (!component.empty()) {
      path += match(path, component, end == rest.size());
      if (end < rest.size()) path += '/';
    }
    start = end + 1;
  }
  return path;
}

std::string match_each(const std::string& path) {
  return resolve_components(path, [](const std::string& dir, const std::string& name, bool) {
    return match_entry(dir, name);
  });
}

}  // namespace

std::string resolve_name(const std::string& dosname) { return match_each(posix_form(dosname)); }

std::string resolve_path(const std::string& path) { return match_each(path); }

std::string FolderIndex::resolve(const std::string& dosname) {
  const std::lock_guard lock(mutex_);
  return resolve_components(posix_form(dosname), [this](const std::string& dir, const std::string& name, bool last) {
    return match(dir, name, last);
  });
}

namespace {

// FNV-1a of the name upper-cased.
std::uint64_t upper_case_hash(const char* name) {
  std::uint64_t hash = 14695981039346656037u;
  for (; *name != '\0'; ++name) hash = (hash ^ static_cast<unsigned char>(upper_case(*name))) * 1099511628211u;
  return hash;
}

}  // namespace

// A folder's first look reads it, keeping its entries, and matches as it
// reads, as resolve_name does; the later ones go through the table (so a run
// of one page, whose input and output may share a folder, pays nothing for
// it).
std::string FolderIndex::match(const std::string& dir, const std::string& name, bool last) {
  if (exists_as_written(dir, name)) return name;
  const std::string key = upper_case(name);
  auto [at, first_look] = folders_.try_emplace(dir);
  Folder& f = at->second;
  std::string best = first_look ? read_folder(dir, f, key) : indexed_match(f, key);
  if (!best.empty()) return best;
  if (const auto added = f.added.find(key); added != f.added.end()) return added->second;
  if (last) f.added.emplace(key, name);
  return name;
}

// Reads the folder's entries into `f`: the least that upper-cased is `key`,
// or "". A folder that cannot be read counts as empty, and is not tried
// again.
std::string FolderIndex::read_folder(const std::string& dir, Folder& f, const std::string& key) {
  std::string best;
  each_entry(dir, [&](const char* entry) {
    f.names.append(entry, std::strlen(entry) + 1);  // with its 0
    if (upper_case_equals(entry, key) && (best.empty() || std::strcmp(entry, best.c_str()) < 0)) best = entry;
  });
  return best;
}

// Every entry's place, at the slot its hash gives or the next free one after
// it; at most half the slots are taken, so that a look ends soon at a free
// one.
void FolderIndex::build_table(Folder& f) {
  std::size_t entries = std::count(f.names.begin(), f.names.end(), '\0');
  f.table.assign(std::bit_ceil(2 * entries + 2), 0);
  const std::size_t mask = f.table.size() - 1;
  for (std::size_t place = 0; place < f.names.size(); place = f.names.find('\0', place) + 1) {
    std::size_t slot = upper_case_hash(f.names.c_str() + place) & mask;
    while (f.table[slot] != 0) slot = (slot + 1) & mask;
    f.table[slot] = static_cast<std::uint32_t>(place + 1);
  }
}

// The least entry kept that upper-cased is `key`, or "".
std::string FolderIndex::indexed_match(Folder& f, const std::string& key) {
  if (f.table.empty()) build_table(f);
  const std::size_t mask = f.table.size() - 1;
  const char* best = nullptr;
  for (std::size_t slot = upper_case_hash(key.c_str()) & mask; f.table[slot] != 0; slot = (slot + 1) & mask) {
    const char* entry = f.names.c_str() + f.table[slot] - 1;
    if (upper_case_equals(entry, key) && (best == nullptr || std::strcmp(entry, best) < 0)) best = entry;
  }
  return best != nullptr ? best : "";
}

int open_input(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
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
  const long got = read_full_with(
      [fd](void* at, std::size_t k, std::int64_t from) { return read_some_at(fd, at, k, from); }, data, n, offset);
  return got < 0 ? -1 : got;
}

std::int64_t file_size(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

int close_file(int fd) { return close(fd); }

bool reserve_blocks(int fd, std::int64_t offset, std::int64_t length) {
  return fallocate(fd, FALLOC_FL_KEEP_SIZE, offset, length) == 0;
}

int trim_file(int fd, std::int64_t size) { return ftruncate(fd, size); }

int rewind_file(int fd) {
  if (ftruncate(fd, 0) < 0) return -1;
  return lseek(fd, 0, SEEK_SET) < 0 ? -1 : 0;
}

bool can_seek(int fd) { return lseek(fd, 0, SEEK_CUR) >= 0; }

std::string temporary_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? tmpdir : "/tmp";
}

int open_temporary() {
  const std::string dir = temporary_folder();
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

namespace {

bool standard_output_failed = false;

// Written straight to standard error: message() would flush standard output
// again.
void standard_output_fails(int err) {
  if (standard_output_failed) return;
  standard_output_failed = true;
  std::fprintf(stderr, "standard output: %s\n", std::strerror(err));
}

}  // namespace

// A standard output that was closed is /dev/null now, whose writes succeed:
// each is failed here as it would have failed.
void write_standard_output(const char* text) {
  if (was_closed(STDOUT_FILENO)) {
    if (text[0] != '\0') standard_output_fails(EBADF);
    return;
  }
  if (std::fputs(text, stdout) == EOF) standard_output_fails(errno);
}

void reset_standard_output() {
  standard_output_failed = false;
  std::clearerr(stdout);
}

bool flush_standard_output() {
  if (std::fflush(stdout) != 0) standard_output_fails(errno);
  // A failed write whose caller did not look (a printf) still shows.
  if (std::ferror(stdout) != 0) standard_output_fails(EIO);
  return !standard_output_failed;
}

namespace {

std::mutex capture_mutex;
std::string* captured = nullptr;  // guarded by capture_mutex

}  // namespace

MessageCapture::MessageCapture(std::string& text) {
  const std::lock_guard<std::mutex> lock(capture_mutex);
  captured = &text;
}

MessageCapture::~MessageCapture() {
  const std::lock_guard<std::mutex> lock(capture_mutex);
  captured = nullptr;
}

void message(const char* format, ...) {
  va_list args;
  {
    const std::lock_guard<std::mutex> lock(capture_mutex);
    if (captured != nullptr) {
      va_start(args, format);
      char text[1024];
      const int n = std::vsnprintf(text, sizeof text, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
      va_end(args);
      if (n >= static_cast<int>(sizeof text)) {
        std::string whole(static_cast<std::size_t>(n) + 1, '\0');
        va_start(args, format);
        std::vsnprintf(whole.data(), whole.size(), format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
        va_end(args);
        whole.pop_back();
        captured->append(whole);
      } else if (n > 0) {
        captured->append(text, static_cast<std::size_t>(n));
      }
      return;
    }
  }
  flush_standard_output();
  va_start(args, format);
  // va_start has set `args`; clang-tidy 14 finds it unset only when it
  // analyses several files in one run.
  std::vfprintf(stderr, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
}

std::string shown_name(std::string_view name) {
  std::string shown(name);
  std::replace_if(
      shown.begin(), shown.end(), [](char c) { return (c >= '\x01' && c <= '\x1F') || c == '\x7F'; }, '?');
  return shown;
}

std::string error_report(const std::string& prefix, int err) {
  const std::string text = std::strerror(err);
  return (prefix.empty() ? text : shown_name(prefix) + ": " + text) + "\n";
}

void report_error(const std::string& prefix, int err) { message("%s", error_report(prefix, err).c_str()); }

void share_heaps_among_threads() {
  constexpr int shared_heaps = 8;
  mallopt(M_ARENA_MAX, shared_heaps);
}

}  // namespace platform
