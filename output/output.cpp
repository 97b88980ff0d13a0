#include "output/output.h"

#include <algorithm>
#include <bit>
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

// One line's TRN bytes: at most 2561 runs of at most 2 bytes each.
unsigned char encoded[2 * (line_pixels + 1)];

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

// 64 pixels of the line, the first in the most significant bit.
std::uint64_t load_pixels(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// Stores n copies of a byte. Most PCX runs are a few bytes long, too short
// to pay for a call to memset.
void fill(unsigned char* at, unsigned char value, int n) {
  if (n >= 8) {
    const std::uint64_t pattern = value * 0x0101010101010101u;
    for (int i = 0; i + 8 <= n; i += 8) std::memcpy(at + i, &pattern, 8);
    std::memcpy(at + n - 8, &pattern, 8);  // the tail, overlapping what is stored
  } else {
    for (int i = 0; i < n; ++i) at[i] = value;
  }
}

// The line in linebuf is complete: counts it, shows the progress, encodes
// it, and tells whether the page goes on.
PlaceOutcome complete_line() {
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
  return PlaceOutcome::continue_page;
}

}  // namespace

void reset_output() {
  std::memset(linebuf, 0, sizeof linebuf);
  curcol = 0;
  curline = 0;
  outcnt = 0;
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
  const auto inverted = static_cast<unsigned char>(~runbyte);
  const int stored_columns = std::min<int>(bplin, line_bytes);
  if (curcol + runcnt <= stored_columns) {  // the run lies inside the stored part of the line
    fill(linebuf + curcol, inverted, runcnt);
    curcol = static_cast<std::uint16_t>(curcol + runcnt);
    return PlaceOutcome::continue_page;
  }
  int left = runcnt;
  while (left > 0) {
    if (curcol >= bplin) {
      if (PlaceOutcome end = complete_line(); end != PlaceOutcome::continue_page) return end;
    }
    // The copies that fall in this line go in as one block; those past
    // column 320 are only counted. With bplin 0 every copy ends a line.
    const int copies = std::min(left, curcol < bplin ? bplin - curcol : 1);
    if (curcol < stored_columns) fill(linebuf + curcol, inverted, std::min(copies, stored_columns - curcol));
    curcol = static_cast<std::uint16_t>(curcol + copies);
    left -= copies;
  }
  return PlaceOutcome::continue_page;
}

PlaceOutcome place_runs(int n) {
  const int stored_columns = std::min<int>(bplin, line_bytes);
  int col = curcol;  // kept in a register: stores to linebuf could otherwise change curcol
  for (const PcxRun* run = pcxruns; run < pcxruns + n; ++run) {
    if (run->count == 1 && col < stored_columns) {  // most runs of a busy page
      linebuf[col++] = static_cast<unsigned char>(~run->byte);
      continue;
    }
    if (col + run->count <= stored_columns) {
      fill(linebuf + col, static_cast<unsigned char>(~run->byte), run->count);
      col += run->count;
      continue;
    }
    curcol = static_cast<std::uint16_t>(col);
    runcnt = run->count;
    runbyte = run->byte;
    if (PlaceOutcome end = place_run(); end != PlaceOutcome::continue_page) return end;
    col = curcol;
  }
  curcol = static_cast<std::uint16_t>(col);
  return PlaceOutcome::continue_page;
}

// Runs alternate between the two pixel values, starting with 0 pixels, so a
// line that begins with a 1 pixel starts with an empty run. The line is
// read 64 pixels at a time, most significant bit first; a word's changes
// (pixels that differ from the one before them) are found all at once, and
// each one ends a run, found with a count of leading zeros. A blank or solid
// word costs one test. The line's bytes are gathered first and then appended
// to the output buffer in one piece.
int encode_line() {
  unsigned char* end = encoded;
  int run_start = 0;
  std::uint64_t before = 0;  // the pixel before the word, in bit 63: 0 at the line's start
  for (int byte = 0; byte < line_bytes; byte += 8) {
    const std::uint64_t word = load_pixels(linebuf + byte);
    std::uint64_t changes = word ^ (word >> 1 | before);
    before = word << 63;
    while (changes != 0) {
      const int offset = std::countl_zero(changes);
      const int at = byte * 8 + offset;
      end = put_run(end, at - run_start);
      run_start = at;
      changes ^= std::uint64_t{1} << (63 - offset);
    }
  }
  end = put_run(end, line_pixels - run_start);
  return put_bytes(encoded, static_cast<int>(end - encoded));
}

unsigned char* put_run(unsigned char* at, int n) {
  if (n > 127) {
    *at++ = static_cast<unsigned char>(0x80 | (n >> 8));
    *at++ = static_cast<unsigned char>(n & 0xFF);
  } else {
    *at++ = static_cast<unsigned char>(n);
  }
  return at;
}

int put_bytes(const unsigned char* data, int n) {
  int result = 0;
  while (n > 0) {
    const int taken = std::min(n, outbuf_size - outcnt);
    std::memcpy(outbuf + outcnt, data, static_cast<std::size_t>(taken));
    outcnt += taken;
    data += taken;
    n -= taken;
    if (outcnt == outbuf_size) {
      outcnt = 0;
      if (platform::write_all(outfd(), outbuf, sizeof outbuf) < 0) result = -1;
    }
  }
  return result;
}

int flush_output() {
  long written = outcnt > 0 ? platform::write_all(outfd(), outbuf, static_cast<std::size_t>(outcnt)) : 0;
  outcnt = 0;
  empty_inbuf();
  curline = 0;
  curcol = 0;
  return written < 0 ? -1 : 0;
}
