// SPDX-License-Identifier: MIT
// Test harness: temporary folders, files, PCX pages made to order, and runs
// of the converter either as the built program or in-process.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

using Bytes = std::string;

struct RunResult {
  int status = -1;
  std::string out;  // standard output (and standard error, merged into it)
  std::string err;  // standard error, banner included, unless merged
  long max_rss_kb = 0;  // of the program, when run as one
};

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes read_file(const std::string& path);
void write_file(const std::string& path, const Bytes& data);
bool file_exists(const std::string& path);

// The entries under `dir`, at any depth, whose names start with a dot (as
// temporary output files do), as paths relative to `dir`.
std::vector<std::string> hidden_entries(const std::string& dir);

// A 128-byte header of a 1-bit PCX page with the fields the converter
// reads: the usual palette (black, then white: a set bit is white) and a
// width of the whole line (no padding).
Bytes pcx_header(std::int16_t y1, std::int16_t y2, std::uint16_t bplin);

struct ProgramOptions {
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t memory_limit = RLIM_INFINITY;   // bytes of address space, as ulimit -v sets it
  rlim_t process_limit = RLIM_INFINITY;  // processes and threads of the user, as prlimit --nproc
  // NAME=value, added to the environment; with an LD_PRELOAD among them,
  // tarnconv runs as its dynamically linked twin, as it does with the shim.
  std::vector<std::string> env = {};
  // Settings of the I/O shim (TARN_READ_FAIL_AFTER=N and the others that
  // io_shim.cpp describes); when there are any, the shim is preloaded (and
  // tarnconv runs as its dynamically linked twin, as it does under valgrind).
  std::vector<std::string> shim = {};
  // Which of SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE and SIGXFSZ the
  // program starts with ignored; the others start at their default action,
  // unblocked. With SIGXFSZ ignored a write past the file-size limit fails
  // instead of ending the program.
  std::vector<int> ignored_signals = {SIGXFSZ};
  int umask = -1;             // the test's own when negative
  // When the tests run as root, the program runs as nobody, from copies of
  // the program and the shim that nobody can reach (see nobody_cannot_run).
  bool unprivileged = false;
  bool broken_stdout = false;  // standard output is a pipe that nobody reads
  std::optional<Bytes> stdin_pipe = {};  // fed to standard input through a pipe
  std::string stdin_path = {};           // opened as standard input (relative to cwd)
  std::string stdout_path = {};          // standard output goes there, not into `out`
  bool merge_streams = false;            // standard error into standard output, as 2>&1 does
};

// Whether these tests run under valgrind (and their programs with them,
// with --trace-children=yes).
bool under_valgrind();

// `text` as a test's name: its letters and digits, every other run of
// characters one underscore.
std::string test_name(const std::string& text);

// Names each case of a value-parameterised test by its `name`, so that a
// failure (and its ctest entry) names the case.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return test_name(info.param.name);
}

// Why a program run with `unprivileged` cannot be run as nobody here (no
// copy of the programs reachable by that user could be made), or "" when
// it can; always "" when the tests do not run as root.
std::string nobody_cannot_run();

// Makes `path` the working folder for as long as it lives, then puts the
// one before back, however the scope is left.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& path);
  ~WorkingFolder();
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  int home_;  // a descriptor of the folder to go back to
};

// Writes `data` into the FIFO `path` from a process of its own, which waits
// for a reader to open the FIFO and ends when all is written, or when the
// feeder goes out of scope.
class FifoFeeder {
 public:
  FifoFeeder(const std::string& path, const Bytes& data);
  ~FifoFeeder();
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

 private:
  pid_t pid_;
};

// Runs `program` with `args` in `cwd`.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const ProgramOptions& options = {});

// Starts `program` as run_program does, its standard output and error
// going to the descriptors `out` and `err` (/dev/null where negative) and its
// standard input read from `in` (the test's own where negative), and
// returns at once with its process id.
pid_t start_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                    const ProgramOptions& options = {}, int out = -1, int err = -1, int in = -1);

// Waits for a started program: its exit status, or 128 and the number of
// the signal that ended it.
int wait_program(pid_t pid, long* max_rss_kb = nullptr);

// Runs the built tarnconv.
RunResult run_tarnconv_program(const std::vector<std::string>& args, const std::string& cwd,
                               const ProgramOptions& options = {});

// Runs a whole conversion in this process, in `cwd`, capturing both streams.
// `threads` is handed to run_tarnconv; with `merged`, both streams go to
// `out`, in the order they were written, as 2>&1 sends them.
RunResult run_in_process(const std::vector<std::string>& args, const std::string& cwd, int threads = 0,
                         bool merged = false);

// Inline, so that test files may build their own constants from them.
// tarnconv's banner shows the project's version up to its second part.
inline const std::string version_to_minor = [] {
  const std::string version = TARNCONV_VERSION;
  return version.substr(0, version.find('.', version.find('.') + 1));
}();
inline const std::string banner =
    "TARNCONV -- PCX and DCX pages to TRN run-length images, version " + version_to_minor + "\n";
inline const Bytes trn_sig = Bytes("Tarn Image File") + "\x1A\xAA\xBB";
// A TRN file from an earlier run (one white line): an output that is
// replaced. A file that is not TRN is not written over.
inline const Bytes old_trn = trn_sig + Bytes("\x8A\x00", 2);

// Three one-byte PCX lines; the first two become TRN lines.
inline const Bytes small_page = pcx_header(0, 2, 1) + "\xC1\xFF\x0F\xC1\xF0";
inline const Bytes small_trn = trn_sig + Bytes("\x8A\x00\x00\x04\x89\xFC", 6);

// A DCX file: the signature, an offset for each page, a 0 (unless the
// offsets fill all `slots`), the rest of the `slots` empty, then the pages.
Bytes make_dcx(const std::vector<Bytes>& pages, std::size_t slots = 1024);

// The 32-bit little-endian bytes of `v`.
Bytes le32(std::uint32_t v);
