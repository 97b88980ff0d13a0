// SPDX-License-Identifier: MIT
// DEST/MANIFEST.tsv: one line a finished job, the latest line of an input
// the one that counts. Fields, tab-separated and escaped: the input's path
// under SOURCE, its size and modification time, the number of TRN files,
// the files as NAME=SIZE, the status, the messages and the seconds taken.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "tree/folders.h"

namespace tree {

inline constexpr char manifest_name[] = "MANIFEST.tsv";
inline constexpr char manifest_header[] = "path\tsize\tmtime\ttrn_files\tsizes\tstatus\tmessage\tseconds\n";

// The fields of a latest line after the path, as written.
struct Recorded {
  std::string size, mtime, count, files, status;
};

// A finished job's line.
struct ManifestLine {
  std::string path;   // as it is, not escaped
  std::string size, mtime;
  int count = 0;
  std::string files;  // NAME=SIZE, blank-separated
  int status = 0;
  std::string message;  // as it is, not escaped
  std::string seconds;
};

class Manifest {
 public:
  // Opens DEST's manifest, appending, made if it is missing; never through
  // a link (link_met). 0, or the error number.
  int open(int dest);
  // The latest line of each input, by its escaped path. A line cut by a run
  // that was stopped as it wrote is cut away, and a new manifest gets its
  // header. 0, or the error number.
  int read(std::unordered_map<std::string, Recorded>& latest);
  // Appends the line in one write. When that fails, the file is cut back to
  // its last whole line: 0, or the error number.
  int append(const ManifestLine& line);

 private:
  int write_whole(const std::string& text);
  Fd fd_;
  off_t whole_ = 0;  // the size up to the last whole line
};

// A time as seconds since 1970 with ten digits of fraction, as find's %T@.
std::string seconds_text(std::int64_t seconds, long nanoseconds);

}  // namespace tree
