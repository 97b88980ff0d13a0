// SPDX-License-Identifier: MIT
#include "tree/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/platform.h"
#include "tree/text.h"

namespace tree {

int Manifest::open(int dest) {
  fd_ = Fd(openat(dest, manifest_name, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd_.ok()) return errno;
  struct stat st {};
  if (fstat(fd_.get(), &st) < 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  return 0;
}

int Manifest::read(std::unordered_map<std::string, Recorded>& latest) {
  std::string text;
  char block[65536];
  for (std::int64_t at = 0;;) {
    const long got = platform::read_some_at(fd_.get(), block, sizeof block, at);
    if (got < 0) return errno;
    if (got == 0) break;
    text.append(block, static_cast<std::size_t>(got));
    at += got;
  }
  const std::size_t end = text.rfind('\n');
  whole_ = end == std::string::npos ? 0 : static_cast<off_t>(end + 1);
  if (static_cast<std::size_t>(whole_) != text.size() && ftruncate(fd_.get(), whole_) < 0) return errno;
  if (whole_ == 0) return write_whole(manifest_header);
  std::string_view rest(text.data(), static_cast<std::size_t>(whole_));
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline + 1);
    if (line.find('\t') == std::string_view::npos) continue;
    const std::string path(next_field(line));
    Recorded& r = latest[path];
    r.size = next_field(line);
    r.mtime = next_field(line);
    r.count = next_field(line);
    r.files = next_field(line);
    r.status = next_field(line);
  }
  latest.erase("path");
  return 0;
}

int Manifest::append(const ManifestLine& l) {
  const std::string text = escape_field(l.path) + '\t' + l.size + '\t' + l.mtime + '\t' + std::to_string(l.count) +
                           '\t' + l.files + '\t' + std::to_string(l.status) + '\t' + escape_field(l.message) +
                           '\t' + l.seconds + '\n';
  return write_whole(text);
}

// One write, so that runs stopped at any moment leave whole lines or a cut
// last one, which the next run cuts away. A short write is followed by one
// for the rest, which tells why (a full disk, the file-size limit); the
// file is then cut back to its last whole line.
int Manifest::write_whole(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = write(fd_.get(), text.data() + done, text.size() - done);
    if (wrote <= 0) {
      const int err = wrote < 0 ? errno : ENOSPC;
      if (err == EINTR) continue;
      [[maybe_unused]] const int cut = ftruncate(fd_.get(), whole_);
      return err;
    }
    done += static_cast<std::size_t>(wrote);
  }
  whole_ += static_cast<off_t>(text.size());
  return 0;
}

std::string seconds_text(std::int64_t seconds, long nanoseconds) {
  char text[40];
  std::snprintf(text, sizeof text, "%lld.%09ld0", static_cast<long long>(seconds), nanoseconds);
  return text;
}

}  // namespace tree
