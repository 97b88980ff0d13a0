// SPDX-License-Identifier: MIT
// Programs started without a shell: an argument vector and an environment
// passed as they are, so that no name is ever read as code.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tree {

struct SpawnSettings {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;   // NAME=VALUE, the whole environment
  int cwd = -1;                   // a folder to start in, or -1
  std::vector<int> inherited;     // descriptors the program keeps
  bool stdin_pipe = false;        // else /dev/null
  bool stdout_pipe = true;
  std::vector<int> default_signals;  // handlers of ours, put back to the default in the child
  // In a process group of its own, out of reach of the terminal's signals:
  // the run that started it tells it when to stop.
  bool own_group = false;
};

struct Spawned {
  pid_t pid = -1;
  int in = -1;   // its standard input, when a pipe
  int out = -1;  // its standard output, when a pipe
};

// Starts the program; the child ends with the parent (SIGTERM when the
// parent dies, even by SIGKILL). pid -1 with errno when it cannot start.
Spawned spawn(const SpawnSettings& s);

// Everything the program writes to its standard output, and its exit
// status (-1 when it could not run, 128 + n for signal n).
struct Captured {
  std::string out;
  int status = -1;
};
Captured capture(const SpawnSettings& s);

// The exit status of `pid`, waited for through interruptions: 128 + n for
// signal n.
int wait_status(pid_t pid);

// The path of the program `name` found on PATH, or "".
std::string find_on_path(const std::string& name);

// The environment of this process, but for the variables named in `drop`,
// with `add` (NAME=VALUE) appended.
std::vector<std::string> environment(const std::vector<std::string>& drop, const std::vector<std::string>& add);

}  // namespace tree
