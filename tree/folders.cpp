// SPDX-License-Identifier: MIT
#include "tree/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tree {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, assigning an Fd to itself would close its descriptor and then keep the
  // closed number.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) close(fd_);
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// O_NOFOLLOW refuses a link with ELOOP, O_DIRECTORY a file with ENOTDIR; a
// link to a folder fails with either, depending on the kernel: look.
int refused_step(int dir, const std::string& name, int err) {
  struct stat st {};
  // The error is replaced only if the look succeeds; otherwise the caller gets the one the open
  // gave.
  if ((err == ELOOP || err == ENOTDIR) && fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    err = S_ISLNK(st.st_mode) ? link_met : ENOTDIR;
  errno = err;
  return -1;
}

// Each step of `path` in turn: `step(dir, name, last)` returns the next
// folder's descriptor or -1.
template <class Step>
int walk(int dir, std::string_view path, Step step) {
  // The walk owns a descriptor of its own, so closing it at a step leaves the caller's `dir` open.
  // AT_FDCWD is no real descriptor to duplicate, so "." is opened for it.
  Fd here(dir == AT_FDCWD ? open(".", folder_flags) : fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!here.ok()) return -1;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string name(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // Empty parts are skipped, so "/a//b/" takes the steps a and b, starting from `dir`, and an
    // empty path gives a new descriptor of `dir` itself.
    if (name.empty() || name == ".") continue;
    const int next = step(here.get(), name, path.empty());
    if (next < 0) return -1;
    // The assignment closes the folder just left, so a long path does not pile up descriptors.
    here = Fd(next);
  }
  return here.release();
}

int open_folder(int dir, const std::string& name) {
  const int fd = openat(dir, name.c_str(), folder_flags);
  return fd >= 0 ? fd : refused_step(dir, name, errno);
}

}  // namespace

int open_folder_beneath(int dir, std::string_view path) {
  return walk(dir, path, [](int here, const std::string& name, bool) { return open_folder(here, name); });
}

// The parent is walked folder by folder, then the last part is opened in it: "a/b/c" opens c in
// a/b. Without a slash the parent is empty and the walk yields `dir`. A link as the last part
// fails with link_met in errno.
int open_beneath(int dir, std::string_view path, int flags) {
  const std::size_t slash = path.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  Fd folder(open_folder_beneath(dir, parent));
  if (!folder.ok()) return -1;
  const int fd = openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  return fd >= 0 ? fd : (errno == ELOOP ? (errno = link_met, -1) : -1);
}

int make_folders_beneath(int dir, std::string_view path) {
  return walk(dir, path, [](int here, const std::string& name, bool) {
    const int fd = openat(here, name.c_str(), folder_flags);
    if (fd >= 0 || errno != ENOENT) return fd >= 0 ? fd : refused_step(here, name, errno);
    // Another process may make the folder between the open and this call, so EEXIST is no failure;
    // open_folder then checks that what is there is a folder and not a link.
    if (mkdirat(here, name.c_str(), 0777) < 0 && errno != EEXIST) return -1;
    return open_folder(here, name);
  });
}

bool folder_names(int dir, std::vector<std::string>& names) {
  // closedir also closes the descriptor given to fdopendir, so it gets a duplicate and `dir` stays
  // the caller's.
  const int fd = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return false;
  }
  // The duplicate shares its read position with `dir`: without the rewind, a second listing of the
  // same folder, as remove_tree makes, would start at the end.
  rewinddir(d);
  names.clear();
  // readdir returns null both at the end and on an error; only errno, cleared before, tells them
  // apart.
  errno = 0;
  while (const dirent* entry = readdir(d)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  closedir(d);
  std::sort(names.begin(), names.end());
  errno = err;
  return err == 0;
}

// Removes depth first, emptying a folder before removing it. A name that is already gone counts as
// removed; a link is itself unlinked, never followed.
int remove_tree(int dir, const char* name) {
  struct stat st {}, parent {};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) < 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dir, name, 0) < 0 && errno != ENOENT ? -1 : 0;
  if (fstat(dir, &parent) < 0) return -1;
  // A different device means something is mounted here, and its contents are left alone.
  if (parent.st_dev != st.st_dev) {
    errno = EXDEV;
    return -1;
  }
  Fd folder(openat(dir, name, folder_flags));
  if (!folder.ok()) return -1;
  // A job of a run that was killed may still add entries: look twice.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> names;
    if (!folder_names(folder.get(), names)) return -1;
    for (const std::string& entry : names)
      if (remove_tree(folder.get(), entry.c_str()) < 0) return -1;
    // A folder that is not empty gained entries after it was listed, so it is listed again; any
    // other error ends the removal.
    if (unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (errno != ENOTEMPTY && errno != EEXIST) return -1;
  }
  return -1;
}

std::string joined(std::string_view dir, std::string_view name) {
  std::string path(dir);
  // An empty `dir` adds no slash, so the name stays relative: "" and "b" give "b", while "a" and
  // "a/" both give "a/b".
  if (!path.empty() && path.back() != '/') path += '/';
  return path.append(name);
}

}  // namespace tree
