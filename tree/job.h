// SPDX-License-Identifier: MIT
// A job: the inputs parallel gave it converted one after another in this
// process, each into a folder of its own, J<seq>/<k>, under the run's work
// folder, and one result line for each on standard output, which parallel
// hands back to the run. A job never touches an input's folder under DEST:
// only the run moves a finished folder into place.
#pragma once

#include <string>
#include <string_view>

#include "tree/options.h"

namespace tree {

inline constexpr char result_marker[] = "tarnconv-tree-result";

// A job's result for one input, one line of escaped fields: the marker, the
// input's path under SOURCE, the status, the source's size and time, the TRN
// files (NAME=SIZE ...), the messages, the seconds and its folder under the
// work folder.
struct JobResult {
  std::string path;
  int status = 0;
  std::string size, mtime, files, message, seconds, folder;
};
std::string result_line(const JobResult& r);
// False for a line that is no result.
bool read_result_line(std::string_view line, JobResult& r);

// The job's exit status: 0, or 1 when its folder could not be made.
int run_job(const JobLine& job);

// The environment variables a job on a host reads the work folder and
// SOURCE from (data, never a command).
inline constexpr char work_variable[] = "TARNCONV_TREE_WORK";

}  // namespace tree
