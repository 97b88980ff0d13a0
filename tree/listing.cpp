// SPDX-License-Identifier: MIT
#include "tree/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/platform.h"
#include "tree/folders.h"
#include "tree/manifest.h"
#include "tree/text.h"

namespace tree {

// Walks a source tree and a destination tree from their open folders, opening each subfolder from
// its parent's descriptor rather than by its full path. SourceWalk sorts what it meets into
// inputs, notes and failures; DestWalk records file sizes by folder and passes over what it cannot
// read. Both look at an entry without following links before they descend, and hand down the path
// so far, blank at the top.
inline constexpr char work_folder_name[] = ".tarnconv-tree";

// The size test comes first, so that the character four from the end exists. Only ASCII letters
// are folded, whatever the locale: "A.Pcx" passes, and so does a bare ".pcx".
bool is_page_name(const std::string& name) {
  if (name.size() < 4 || name[name.size() - 4] != '.') return false;
  std::string ext = name.substr(name.size() - 3);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  return ext == "pcx" || ext == "dcx";
}

namespace {

struct SourceWalk {
  SourceListing& listing;
  dev_t skip_dev;
  ino_t skip_ino;

  void folder(int dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (!folder_names(dir, names)) {
      listing.failures.push_back(platform::error_report("'" + shown(prefix) + "'", errno));
      return;
    }
    for (const std::string& name : names) entry(dir, joined(prefix, name), name);
  }

  void entry(int dir, const std::string& path, const std::string& name) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
      // An entry that vanished after its folder was read is no failure.
      if (errno != ENOENT) listing.failures.push_back(platform::error_report("'" + shown(path) + "'", errno));
      return;
    }
    if (S_ISDIR(st.st_mode)) {
      // Device and inode together name one folder, by whatever path the walk reached it.
      if (st.st_dev == skip_dev && st.st_ino == skip_ino) return;
      Fd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.ok()) {
        if (errno != ENOENT) listing.failures.push_back(platform::error_report("'" + shown(path) + "'", errno));
        return;
      }
      folder(sub.get(), path);
      return;
    }
    // The name is tested before the type, so links and devices with other names get no note.
    if (!is_page_name(name)) return;
    if (S_ISLNK(st.st_mode)) {
      listing.notes.push_back("'" + shown(path) + "': a symbolic link, not followed\n");
    } else if (!S_ISREG(st.st_mode)) {
      listing.notes.push_back("'" + shown(path) + "': not a regular file, not converted\n");
    } else {
      listing.inputs.push_back({path, std::to_string(st.st_size), seconds_text(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)});
    }
  }
};

struct DestWalk {
  Held& held;

  void folder(int dir, const std::string& prefix) {
    std::vector<std::string> names;
    if (!folder_names(dir, names)) return;
    for (const std::string& name : names) {
      if (prefix.empty() && name == work_folder_name) continue;
      struct stat st {};
      if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) continue;
      const std::string path = joined(prefix, name);
      if (S_ISDIR(st.st_mode)) {
        Fd sub(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.ok()) folder(sub.get(), path);
      } else if (S_ISREG(st.st_mode) && name.ends_with(".TRN") && !prefix.empty()) {
        // The folder is keyed in escaped form, as Manifest::read keys its paths; the file's name
        // is kept as it is.
        held[escape_field(prefix)][name] = std::to_string(st.st_size);
      }
    }
  }
};

}  // namespace

SourceListing list_source(int source, dev_t skip_dev, ino_t skip_ino) {
  SourceListing listing;
  SourceWalk{listing, skip_dev, skip_ino}.folder(source, "");
  return listing;
}

Held list_dest(int dest) {
  Held held;
  DestWalk{held}.folder(dest, "");
  return held;
}

}  // namespace tree
