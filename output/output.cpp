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

// 64 pixels of the line, the first in the most significant bit.
std::uint64_t load_pixels(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// The word turned end for end: bit 63 becomes bit 0.
std::uint64_t reverse_bits(std::uint64_t w) {
  w = __builtin_bswap64(w);
  w = (w >> 1 & 0x5555555555555555u) | (w & 0x5555555555555555u) << 1;
  w = (w >> 2 & 0x3333333333333333u) | (w & 0x3333333333333333u) << 2;
  return (w >> 4 & 0x0F0F0F0F0F0F0F0Fu) | (w & 0x0F0F0F0F0F0F0F0Fu) << 4;
}

// Copies a 1-bit page's bytes into the line, each XORed with the low byte of
// `mask`: 0xFF inverts them (with the usual palette a set bit is white, and a
// TRN 1 pixel is black), 0x00 keeps them.
void copy_masked(unsigned char* to, const unsigned char* from, std::uint32_t n, std::uint64_t mask) {
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {  // eight bytes at a time
    std::uint64_t word;
    std::memcpy(&word, from + i, 8);
    word ^= mask;
    std::memcpy(to + i, &word, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<unsigned char>(from[i] ^ mask);
}

// The brightness of a colour, as the eye weighs red, green and blue.
int luminance(const Rgb& c) { return 299 * c.r + 587 * c.g + 114 * c.b; }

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

// The palette tells which bit is black: when entry 0 is the brighter one, a
// set bit is black and the bytes are kept, otherwise (entry 1 brighter, or
// the two alike, as in a palette of zeros) they are inverted.
void TrnWriter::start_page(int fd, const Page& page) {
  fd_ = fd;
  page_ = page;
  curcol_ = 0;
  curline_ = 0;
  outcnt_ = 0;
  xor_mask_ = luminance(page.palette[0]) > luminance(page.palette[1]) ? 0 : ~std::uint64_t{0};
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
    if (curcol_ < stored_columns) {
      const auto stored = static_cast<std::uint32_t>(std::min(taken, stored_columns - curcol_));
      copy_masked(linebuf + curcol_, bytes, stored, xor_mask_);
    }
    curcol_ = static_cast<std::uint16_t>(curcol_ + taken);
    bytes += taken;
    n -= taken;
  }
  return PlaceOutcome::continue_page;
}

// Runs alternate between the two pixel values, starting with 0 pixels, so a
// line that begins with a 1 pixel starts with an empty run. The line is
// read 64 pixels at a time; the word's changes (pixels that differ from the
// one before them) are found all at once, so a blank or solid word costs
// one test. Each change ends a run. The changes are taken lowest bit first,
// so they are turned around to put pixel 0 in bit 0. The line's bytes are
// gathered first and appended to the output buffer in one piece.
int TrnWriter::encode_line() {
  unsigned char* end = encoded_;
  int run_start = 0;
  std::uint64_t before = 0;  // the pixel before the word, in bit 63: 0 at the line's start
  for (int byte = 0; byte < line_bytes; byte += 8) {
    const std::uint64_t word = load_pixels(linebuf + byte);
    const std::uint64_t changes_msb_first = word ^ (word >> 1 | before);
    before = word << 63;
    if (changes_msb_first == 0) continue;
    for (std::uint64_t changes = reverse_bits(changes_msb_first); changes != 0; changes &= changes - 1) {
      const int at = byte * 8 + std::countr_zero(changes);
      end = put_run(end, at - run_start);
      run_start = at;
    }
  }
  end = put_run(end, line_pixels - run_start);
  return put_bytes(encoded_, static_cast<int>(end - encoded_));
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
