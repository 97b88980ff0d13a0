#include "output/output.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// Progress goes to standard output, flushed so that a person watching sees
// it move; errno is kept for the report of a write that failed just before.
void show_progress(const char* text) {
  int saved = errno;
  std::fputs(text, stdout);
  std::fflush(stdout);
  errno = saved;
}

void blank_progress() { show_progress("      \r"); }

// The PCX bytes are inverted: with the usual palette a set bit is white,
// and TRN lines begin with white.
void copy_inverted(unsigned char* to, const unsigned char* from, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {  // eight bytes at a time
    std::uint64_t word;
    std::memcpy(&word, from + i, 8);
    word = ~word;
    std::memcpy(to + i, &word, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<unsigned char>(~from[i]);
}

}  // namespace

// The lines still to come, right-aligned in five columns; the carriage
// return lets the next count overwrite it.
void TrnWriter::show_lines_to_come() const {
  char count[16];
  std::snprintf(count, sizeof count, "%5d\r", page_.nlines - curline_);
  show_progress(count);
}

// The line in linebuf is complete: counts it, shows the progress, encodes
// it, and tells whether the page goes on.
PlaceOutcome TrnWriter::complete_line() {
  ++curline_;
  if (curline_ % 10 == 0) show_lines_to_come();
  const int result = encode_line();
  if (result < 0 || curline_ >= page_.nlines) {
    blank_progress();
    curline_ = 0;
    curcol_ = 0;
    return result < 0 ? PlaceOutcome::page_failed : PlaceOutcome::page_complete;
  }
  curcol_ = 0;
  return PlaceOutcome::continue_page;
}

void TrnWriter::start_page(int fd, const Page& page) {
  fd_ = fd;
  page_ = page;
  curcol_ = 0;
  curline_ = 0;
  outcnt_ = 0;
}

int TrnWriter::write_header() {
  std::memset(linebuf, 0, sizeof linebuf);
  return platform::write_all(fd_, trn_signature, sizeof trn_signature) < 0 ? -1 : 0;
}

// A line is complete only when the first byte of the next one arrives, so a
// page of y2 - y1 + 1 PCX lines yields y2 - y1 TRN lines. Bytes past column
// 320 are dropped (pages are cut at 2560 pixels) and columns a short PCX line
// does not reach keep their earlier value: linebuf is not cleared between
// lines.
PlaceOutcome TrnWriter::place_image(const unsigned char* bytes, int n) {
  const int stored_columns = std::min<int>(page_.bplin, line_bytes);
  while (n > 0) {
    if (curcol_ >= page_.bplin) {
      if (PlaceOutcome end = complete_line(); end != PlaceOutcome::continue_page) return end;
    }
    // With bplin 0 every byte ends a line.
    const int taken = std::min(n, curcol_ < page_.bplin ? page_.bplin - curcol_ : 1);
    if (curcol_ < stored_columns) copy_inverted(linebuf + curcol_, bytes, std::min(taken, stored_columns - curcol_));
    curcol_ = static_cast<std::uint16_t>(curcol_ + taken);
    bytes += taken;
    n -= taken;
  }
  return PlaceOutcome::continue_page;
}

// The line's bytes are gathered first and appended to the output buffer in
// one piece.
int TrnWriter::encode_line() {
  unsigned char* end = encode_(linebuf, encoded_);
  return put_bytes(encoded_, static_cast<int>(end - encoded_));
}

int TrnWriter::put_bytes(const unsigned char* data, int n) {
  int result = 0;
  while (n > 0) {
    const int taken = std::min(n, outbuf_size - outcnt_);
    std::memcpy(outbuf_ + outcnt_, data, static_cast<std::size_t>(taken));
    outcnt_ += taken;
    data += taken;
    n -= taken;
    if (outcnt_ == outbuf_size) {
      outcnt_ = 0;
      if (platform::write_all(fd_, outbuf_, sizeof outbuf_) < 0) result = -1;
    }
  }
  return result;
}

int TrnWriter::flush_output() {
  long written = outcnt_ > 0 ? platform::write_all(fd_, outbuf_, static_cast<std::size_t>(outcnt_)) : 0;
  outcnt_ = 0;
  curline_ = 0;
  curcol_ = 0;
  return written < 0 ? -1 : 0;
}
