// SPDX-License-Identifier: MIT
// trn2pbm [TRNFILE [PBMFILE]]: writes a TRN page as a binary PBM, 2560
// pixels wide with one row per TRN line. As netpbm's converters do, it reads
// standard input when TRNFILE is missing or "-" and writes standard output
// when PBMFILE is missing or "-"; every failure is one line
// "trn2pbm: NAME: reason" and status 1.
//
// The PBM header gives the height first, so the TRN file is read twice: once
// to check it whole and count its lines, then to write the rows. Memory
// stays within a block of each whatever the size of the file, and nothing is
// written for a file that fails the check. Input that cannot be read twice
// (a pipe) is first copied to an unnamed temporary file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/output_file.h"
#include "platform/platform.h"
#include "platform/standard_streams.h"
#include "trn/trn_reader.h"

namespace {

constexpr const char* version_line = "trn2pbm (tarnconv) " TARNCONV_VERSION "\n";
constexpr const char* usage_line = "usage: trn2pbm [TRNFILE [PBMFILE]]\n";
constexpr const char* help_lines =
    "Writes the TRN page TRNFILE as a binary PBM image to PBMFILE. Without\n"
    "TRNFILE, or with '-', it reads standard input; without PBMFILE, or with\n"
    "'-', it writes standard output:\n"
    "    trn2pbm PAGE.TRN | pnmtopng > page.png\n"
    "The manual page tells more:  man trn2pbm\n";

// The PBM rows written at once.
constexpr std::size_t rows_per_write = 204;

int fail(const std::string& name, const std::string& reason) {
  platform::message("trn2pbm: %s: %s\n", platform::shown_name(name).c_str(), reason.c_str());
  return 1;
}

int fail_errno(const std::string& name) { return fail(name, std::strerror(errno)); }

bool is_stream(int argc, char** argv, int i) { return argc <= i || std::strcmp(argv[i], "-") == 0; }

// Writes to standard output, which fails with EBADF, as it would have, when
// the program was started with it closed.
bool write_stdout(const void* data, std::size_t n) {
  if (platform::was_closed(1)) {
    errno = EBADF;
    return false;
  }
  return platform::write_all(1, data, n) >= 0;
}

// The TRN file to read: a descriptor that can be read from any offset, and
// where the file starts in it; or a pipe, copied aside as the first pass
// reads it, the copy then read again.
struct Input {
  int fd = -1;
  std::int64_t start = 0;
  bool owned = false;  // closed at the end
  int copy = -1;       // the unnamed temporary file a pipe is copied into
};

TrnReader reader_of(const Input& in) {
  std::int64_t offset = in.start;
  return TrnReader([&in, offset](unsigned char* block, std::size_t n) mutable {
    const long got = platform::read_some_at(in.fd, block, n, offset);
    if (got < 0) return -static_cast<long>(errno);
    offset += got;
    return got;
  });
}

// Reads the pipe and copies each block into the temporary file; a failed
// copy is told by `copy_error`, its error number.
TrnReader copying_reader_of(const Input& in, int& copy_error) {
  return TrnReader([&in, &copy_error](unsigned char* block, std::size_t n) {
    const long got = platform::read_some(in.fd, block, n);
    if (got < 0) return -static_cast<long>(errno);
    if (got > 0 && platform::write_all(in.copy, block, static_cast<std::size_t>(got)) < 0) {
      copy_error = errno;
      return -static_cast<long>(copy_error);
    }
    return got;
  });
}

// TRNFILE opened for reading. tarnconv upper-cases the names it writes, so
// a name that finds nothing as given is matched without case, part by part,
// as tarnconv matches names (with none of its DOS forms: a "\" is a byte of
// a name here). Messages name the file as given.
int open_named(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
  const int not_found = errno;
  const std::string matched = platform::resolve_path(path);
  if (matched == path) {
    errno = not_found;
    return -1;
  }
  return open(matched.c_str(), O_RDONLY | O_CLOEXEC);
}

// Opens TRNFILE, or takes standard input, with a temporary file at hand for
// one that cannot be read twice. 0, or the exit status after the report.
int open_input(const char* path, const std::string& inname, Input& in) {
  if (path == nullptr && platform::was_closed(0)) {
    errno = EBADF;
    return fail_errno(inname);
  }
  in.fd = path == nullptr ? 0 : open_named(path);
  if (in.fd < 0) return fail_errno(inname);
  in.owned = path != nullptr;
  if (platform::can_seek(in.fd)) {
    in.start = lseek(in.fd, 0, SEEK_CUR);
    return 0;
  }
  in.copy = platform::open_temporary();
  return in.copy < 0 ? fail_errno(platform::temporary_folder()) : 0;
}

// The first pass: the whole file checked, its lines counted (0 after the
// report when it fails). Input from a pipe is copied meanwhile, so that a
// pipe of anything but a TRN file is refused as soon as that shows.
std::size_t count_lines(const Input& in, const std::string& inname) {
  int copy_error = 0;
  TrnReader reader = in.copy < 0 ? reader_of(in) : copying_reader_of(in, copy_error);
  if (reader.read_signature()) {
    while (reader.read_line(nullptr)) {
    }
  }
  if (copy_error != 0) {
    fail(platform::temporary_folder(), std::strerror(copy_error));
  } else if (!reader.error().empty()) {
    fail(inname, reader.error());
  } else if (reader.lines() == 0) {
    // A PBM of height 0 is no image to netpbm or ImageMagick.
    fail(inname, "no lines");
  } else {
    return reader.lines();
  }
  return 0;
}

// Where a write failed: the output, or the input read a second time.
enum class PbmFailure { none, output, input };

// The second pass: the header and the rows, through `put`. The file must
// give the lines the first pass counted: it may have changed meanwhile.
template <typename Put>
PbmFailure write_pbm(const Input& in, std::size_t lines, Put put, std::string& input_error) {
  const std::string header = "P4\n" + std::to_string(line_pixels) + ' ' + std::to_string(lines) + '\n';
  if (!put(header.data(), header.size())) return PbmFailure::output;
  TrnReader reader = reader_of(in);
  reader.read_signature();
  static unsigned char rows[rows_per_write * line_bytes];
  std::size_t in_block = 0;
  for (std::size_t line = 0; line < lines; ++line) {
    if (!reader.read_line(rows + in_block * line_bytes)) {
      input_error = reader.error().empty() ? "the file changed while it was read" : reader.error();
      return PbmFailure::input;
    }
    if (++in_block == rows_per_write || line + 1 == lines) {
      if (!put(rows, in_block * line_bytes)) return PbmFailure::output;
      in_block = 0;
    }
  }
  return PbmFailure::none;
}

int convert(Input& in, const std::string& inname, const char* outpath) {
  const std::size_t lines = count_lines(in, inname);
  if (lines == 0) return 1;
  if (in.copy >= 0) {
    if (in.owned) platform::close_file(in.fd);
    in = {in.copy, 0, true};
  }
  std::string input_error;
  if (outpath == nullptr) {
    const PbmFailure failure = write_pbm(in, lines, write_stdout, input_error);
    if (failure == PbmFailure::input) return fail(inname, input_error);
    // Standard output is closed here, so that an error that shows only at
    // the close is seen too.
    if (failure == PbmFailure::output || platform::close_file(1) != 0) return fail_errno("standard output");
    return 0;
  }
  // A named output is written aside and renamed into place once whole, as
  // TRN files are: a failure never leaves a cut PBM, nor removes one that
  // was there. A FIFO or a device is written in place.
  platform::OutputSession session;
  platform::OutputFile file(session);
  file.find(outpath);
  // Written in place, the input would be cut before its second reading.
  if (file.in_place() && file.is_open_as(in.fd)) return fail(outpath, "the output is the input file");
  const int fd = file.open();
  if (fd < 0) return fail_errno(outpath);
  const PbmFailure failure = write_pbm(
      in, lines, [fd](const void* data, std::size_t n) { return platform::write_all(fd, data, n) >= 0; },
      input_error);
  const int write_error = errno;
  const bool closed = platform::close_file(fd) == 0;
  if (failure == PbmFailure::input) return fail(inname, input_error);
  if (failure == PbmFailure::output) errno = write_error;
  if (failure == PbmFailure::output || !closed || file.commit() != 0) return fail_errno(outpath);
  return 0;
}

int show(const std::string& text) {
  if (write_stdout(text.data(), text.size()) && platform::close_file(1) == 0) return 0;
  return fail_errno("standard output");
}


// Memory that cannot be had (a few lines' worth is all it takes) is the
// input's failure: no exception ends the program through std::terminate.
int run(int argc, char** argv) {
  const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
  if (help) return show(std::string(version_line) + usage_line + help_lines);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) return show(version_line);
  if (argc > 3) {
    platform::message("%s", usage_line);
    return 2;
  }
  const bool from_stdin = is_stream(argc, argv, 1);
  const std::string inname = from_stdin ? "standard input" : argv[1];
  Input in;
  if (int status = open_input(from_stdin ? nullptr : argv[1], inname, in)) return status;
  const int status = convert(in, inname, is_stream(argc, argv, 2) ? nullptr : argv[2]);
  if (in.owned) platform::close_file(in.fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  platform::open_standard_streams();
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    return fail(argc > 1 && std::strcmp(argv[1], "-") != 0 ? argv[1] : "standard input", std::strerror(ENOMEM));
  }
}
