// Test harness: temporary folders, files, PCX pages made to order, and runs
// of the converter either as the built program or in-process.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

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

// A 128-byte PCX header with the fields the converter reads.
Bytes pcx_header(std::int16_t y1, std::int16_t y2, std::uint16_t bplin);

struct ProgramOptions {
  rlim_t file_size_limit = RLIM_INFINITY;  // SIGXFSZ is ignored
  std::vector<std::string> env;            // NAME=value, added to the environment
  bool merge_streams = false;              // standard error into standard output's file, as 2>&1 does
};

// Runs `program` with `args` in `cwd`.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                      const ProgramOptions& options = {});

// Runs the built tarnconv.
RunResult run_tarnconv_program(const std::vector<std::string>& args, const std::string& cwd,
                               const ProgramOptions& options = {});

// Runs a whole conversion in this process, in `cwd`, capturing both streams.
RunResult run_in_process(const std::vector<std::string>& args, const std::string& cwd);

// Inline, so that test files may build their own constants from them.
inline const std::string banner = "TARNCONV -- PCX and DCX pages to TRN run-length images, version 1.0\n";
inline const Bytes trn_sig = Bytes("Tarn Image File") + "\x1A\xAA\xBB";

// A DCX file: the signature, an offset for each page, a 0 (unless the
// offsets fill all `slots`), the rest of the `slots` empty, then the pages.
Bytes make_dcx(const std::vector<Bytes>& pages, std::size_t slots = 1024);

// The 32-bit little-endian bytes of `v`.
Bytes le32(std::uint32_t v);
