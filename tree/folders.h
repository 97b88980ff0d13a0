// SPDX-License-Identifier: MIT
// Folders reached relative to an open folder, never by a path the kernel
// resolves again from the top: every step opened with O_NOFOLLOW, so that a
// symbolic link put where a folder was expected is refused, not followed.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <string>
#include <string_view>
#include <vector>

namespace tree {

// An open descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// The error number of a step that met a symbolic link: the callers say
// "a symbolic link, not followed" for it.
inline constexpr int link_met = ELOOP;

// Opens the folder at `path` ('/'-separated, relative) under `dir`, or
// `dir` itself again for an empty path: -1 with errno, link_met for a link
// on the way.
int open_folder_beneath(int dir, std::string_view path);

// Opens the file at `path` under `dir` with `flags` (O_NOFOLLOW added), no
// link followed on the way or at the end (link_met for one).
int open_beneath(int dir, std::string_view path, int flags);

// Makes the folders of `path` under `dir` that are missing, as mkdir makes
// them (mode 0777: the umask or the folder's default ACL decides), and opens
// the last: -1 with errno, link_met for a link on the way.
int make_folders_beneath(int dir, std::string_view path);

// Removes `name` in `dir` and everything under it, never following a link
// (a link is removed as an entry) nor crossing into another file system
// (EXDEV): 0, or -1 with errno.
int remove_tree(int dir, const char* name);

// The names in the open folder `dir` ("." and ".." left out), in byte order:
// false with errno when it cannot be read.
bool folder_names(int dir, std::vector<std::string>& names);

// "/path/to/dir" followed by '/' and `name`, for names in messages.
std::string joined(std::string_view dir, std::string_view name);

}  // namespace tree
