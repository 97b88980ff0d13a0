// SPDX-License-Identifier: MIT
// trn2pbm [TRNFILE [PBMFILE]]: writes a TRN page as a binary PBM, 2560
// pixels wide with one row per TRN line. As netpbm's converters do, it reads
// standard input when TRNFILE is missing or "-" and writes standard output
// when PBMFILE is missing or "-"; every failure is one line
// "trn2pbm: NAME: reason" and status 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/output_file.h"
#include "platform/platform.h"
#include "tools/trn.h"

namespace {

constexpr const char* version_line = "trn2pbm (tarnconv) " TARNCONV_VERSION "\n";
constexpr const char* usage_line = "usage: trn2pbm [TRNFILE [PBMFILE]]\n";
constexpr const char* help_lines =
    "Writes the TRN page TRNFILE as a binary PBM image to PBMFILE. Without\n"
    "TRNFILE, or with '-', it reads standard input; without PBMFILE, or with\n"
    "'-', it writes standard output:\n"
    "    trn2pbm PAGE.TRN | pnmtopng > page.png\n"
    "The manual page tells more:  man trn2pbm\n";

int fail(const std::string& name, const std::string& reason) {
  platform::message("trn2pbm: %s: %s\n", name.c_str(), reason.c_str());
  return 1;
}

int fail_errno(const std::string& name) { return fail(name, std::strerror(errno)); }

bool is_stream(int argc, char** argv, int i) { return argc <= i || std::strcmp(argv[i], "-") == 0; }

// All of `fd` to its end; false, with errno, when a read fails.
bool read_all(int fd, std::vector<unsigned char>& data) {
  unsigned char block[65536];
  for (;;) {
    const long got = platform::read_some(fd, block, sizeof block);
    if (got < 0) return false;
    if (got == 0) return true;
    data.insert(data.end(), block, block + got);
  }
}

struct Pbm {
  std::string header;
  const std::vector<unsigned char>& rows;
};

bool write_pbm(int fd, const Pbm& pbm) {
  return platform::write_all(fd, pbm.header.data(), pbm.header.size()) >= 0 &&
         platform::write_all(fd, pbm.rows.data(), pbm.rows.size()) >= 0;
}

// A named output is written aside and renamed into place once whole, as
// TRN files are: a failure never leaves a cut PBM, nor removes one that was
// there. A FIFO or a device is written in place. False, with errno of the
// first failure, when the file cannot be created, written, closed or put in
// place.
bool write_named_pbm(const char* path, const Pbm& pbm) {
  platform::OutputSession session;
  platform::OutputFile file(session);
  const int fd = file.open(path);
  if (fd < 0) return false;
  const bool written = write_pbm(fd, pbm);
  const int write_error = errno;
  const bool closed = platform::close_file(fd) == 0;
  if (!written) errno = write_error;
  return written && closed && file.commit() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
  if (help || (argc == 2 && std::strcmp(argv[1], "--version") == 0)) {
    std::fputs(version_line, stdout);
    if (help) {
      std::fputs(usage_line, stdout);
      std::fputs(help_lines, stdout);
    }
    return 0;
  }
  if (argc > 3) {
    platform::message("%s", usage_line);
    return 2;
  }

  const bool from_stdin = is_stream(argc, argv, 1);
  const std::string inname = from_stdin ? "standard input" : argv[1];
  const int in = from_stdin ? 0 : open(argv[1], O_RDONLY);
  if (in < 0) return fail_errno(inname);
  std::vector<unsigned char> data;
  const bool read = read_all(in, data);
  const int read_error = errno;
  if (!from_stdin) platform::close_file(in);
  if (!read) {
    errno = read_error;
    return fail_errno(inname);
  }
  const TrnImage image = decode_trn(data.data(), data.size());
  if (!image.error.empty()) return fail(inname, image.error);
  // A PBM of height 0 is no image to netpbm or ImageMagick.
  if (image.lines == 0) return fail(inname, "no lines");

  const Pbm pbm{"P4\n" + std::to_string(trn_width) + ' ' + std::to_string(image.lines) + '\n', image.rows};
  if (!is_stream(argc, argv, 2)) return write_named_pbm(argv[2], pbm) ? 0 : fail_errno(argv[2]);
  // Standard output is closed here, so that an error that shows only at the
  // close is seen too.
  if (!write_pbm(1, pbm)) return fail_errno("standard output");
  if (platform::close_file(1) != 0) return fail_errno("standard output");
  return 0;
}
