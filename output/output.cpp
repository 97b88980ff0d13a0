#include "output/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "driver/driver.h"
#include "input/input.h"
#include "platform/platform.h"

unsigned char linebuf[line_bytes];

namespace {

std::uint16_t curcol;  // next byte column of the line being assembled
std::int16_t curline;  // lines completed on this page
unsigned char outbuf[outbuf_size];
int outcnt;
bool block_write_failed;  // since the current line's encoding began

// Progress goes to standard output, flushed so that a person watching sees
// it move; errno is kept for the report of a write that failed just before.
void show_progress(const char* text) {
  int saved = errno;
  std::fputs(text, stdout);
  std::fflush(stdout);
  errno = saved;
}

void show_lines_to_come() {
  char count[16];
  std::snprintf(count, sizeof count, "%5d\r", nlines - curline);
  show_progress(count);
}

void blank_progress() { show_progress("      \r"); }

}  // namespace

void reset_output() {
  std::memset(linebuf, 0, sizeof linebuf);
  curcol = 0;
  curline = 0;
  outcnt = 0;
  block_write_failed = false;
}

int write_header() {
  std::memset(linebuf, 0, sizeof linebuf);
  return platform::write_all(outfd(), trn_signature, sizeof trn_signature) < 0 ? -1 : 0;
}

// A line is complete only when the first byte of the next one arrives, so a
// page of y2 - y1 + 1 PCX lines yields y2 - y1 TRN lines. Bytes past column
// 320 are dropped (pages are cut at 2560 pixels) and columns a short PCX line
// does not reach keep their earlier value: linebuf is not cleared between
// lines. The PCX bytes are inverted: with the usual palette a set bit is
// white, and TRN lines begin with white.
PlaceOutcome place_run() {
  for (int copy = 0; copy < runcnt; ++copy) {
    if (curcol >= bplin) {
      ++curline;
      if (curline % 10 == 0) show_lines_to_come();
      int encoded = encode_line();
      if (encoded < 0 || curline >= nlines) {
        blank_progress();
        curline = 0;
        curcol = 0;
        return encoded < 0 ? PlaceOutcome::page_failed : PlaceOutcome::page_complete;
      }
      curcol = 0;
    }
    if (curcol < bplin && curcol < line_bytes) linebuf[curcol] = static_cast<unsigned char>(~runbyte);
    ++curcol;
  }
  return PlaceOutcome::continue_page;
}

// Runs alternate between the two pixel values, starting with 0 pixels, so a
// line that begins with a 1 pixel starts with an empty run.
int encode_line() {
  block_write_failed = false;
  int counting = 0;
  int run = 0;
  for (int p = 0; p < line_pixels; ++p) {
    int pixel = (linebuf[p >> 3] >> (7 - (p & 7))) & 1;
    if (pixel == counting) {
      ++run;
    } else {
      put_run(run);
      counting = pixel;
      run = 1;
    }
  }
  put_run(run);
  return block_write_failed ? -1 : 0;
}

void put_run(int n) {
  if (n > 127) {
    put_byte(0x80 | (n >> 8));
    put_byte(n & 0xFF);
  } else {
    put_byte(n);
  }
}

long put_byte(int c) {
  outbuf[outcnt++] = static_cast<unsigned char>(c);
  if (outcnt < outbuf_size) return c;
  outcnt = 0;
  long written = platform::write_all(outfd(), outbuf, sizeof outbuf);
  if (written < 0) block_write_failed = true;
  return written;
}

int flush_output() {
  long written = outcnt > 0 ? platform::write_all(outfd(), outbuf, static_cast<std::size_t>(outcnt)) : 0;
  outcnt = 0;
  empty_inbuf();
  curline = 0;
  curcol = 0;
  return written < 0 ? -1 : 0;
}
