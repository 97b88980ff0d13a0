// SPDX-License-Identifier: MIT
#include "output/output.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "platform/platform.h"

namespace {

// Progress to standard output, flushed only when it is a terminal: a person
// watching sees the count move, and a pipe or a file, which nobody watches
// move, is spared a write per count.
class StandardProgress final : public ProgressSink {
 public:
  void show(const char* text) override {
    std::fputs(text, stdout);
    if (terminal_) std::fflush(stdout);
  }

 private:
  bool terminal_ = isatty(STDOUT_FILENO) == 1;
};

// Copies a 1-bit page's bytes into the line, each XORed with the low byte of
// `mask`: 0xFF inverts them (with the usual palette a set bit is white, and a
// TRN 1 pixel is black), 0x00 keeps them. Other pages' scan lines are copied
// with a mask of 0.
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

// A colour is black when its luminance, 299 R + 587 G + 114 B, is below
// 128000, about half of white's 255000.
int luminance(int r, int g, int b) { return 299 * r + 587 * g + 114 * b; }
int luminance(const Rgb& c) { return luminance(c.r, c.g, c.b); }
constexpr int black_below = 128000;

// Fills `line` from `pixels` pixels, pixel x black when black_at(x); the
// pixels after them are white.
template <class BlackAt>
void put_pixels(unsigned char* line, int pixels, BlackAt black_at) {
  int x = 0;
  for (; x + 8 <= pixels; x += 8) {
    unsigned bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 1 | static_cast<unsigned>(black_at(x + i));
    line[x / 8] = static_cast<unsigned char>(bits);
  }
  if (x < pixels) {
    unsigned bits = 0;
    for (int i = 0; i < 8; ++i) bits = bits << 1 | static_cast<unsigned>(x + i < pixels && black_at(x + i));
    line[x / 8] = static_cast<unsigned char>(bits);
    x += 8;
  }
  std::memset(line + x / 8, 0, static_cast<std::size_t>(line_bytes - x / 8));
}

}  // namespace

// The lines still to come, right-aligned in five columns; the carriage
// return lets the next count overwrite it.
void TrnWriter::show_lines_to_come() const {
  char count[16];
  std::snprintf(count, sizeof count, "%5d\r", page_.nlines - curline_);
  show_progress(count);
}

// errno is kept for the report of a write that failed just before.
void TrnWriter::show_progress(const char* text) const {
  const int saved = errno;
  progress_->show(text);
  errno = saved;
}

ProgressSink& standard_progress() {
  static StandardProgress progress;
  return progress;
}

// The line in linebuf is complete: counts it, shows the progress, encodes
// it, and tells whether the page goes on.
PlaceOutcome TrnWriter::complete_line() {
  if (page_.layout != Layout::bilevel) make_bilevel();
  ++curline_;
  if (curline_ % 10 == 0) show_lines_to_come();
  const int result = encode_line();
  if (result < 0 || curline_ >= page_.nlines) {
    show_progress("      \r");
    curline_ = 0;
    curcol_ = 0;
    return result < 0 ? PlaceOutcome::page_failed : PlaceOutcome::page_complete;
  }
  curcol_ = 0;
  return PlaceOutcome::continue_page;
}

TrnWriter::TrnWriter() : scanline_(new unsigned char[max_scanline_bytes]) {}

// A 1-bit page's bytes go straight into the line; the palette tells which
// bit is black: when entry 0 is the brighter one, a set bit is black and the
// bytes are kept, otherwise (entry 1 brighter, or the two alike, as in a
// palette of zeros) they are inverted. Other pages are gathered a scan line
// at a time and made bilevel when the line is complete; a pixel's colour is
// black below the luminance threshold.
void TrnWriter::start_page(int fd, const Page& page, ProgressSink& progress) {
  progress_ = &progress;
  fd_ = fd;
  page_ = page;
  curcol_ = 0;
  curline_ = 0;
  outcnt_ = 0;
  const std::uint32_t bplin = page.bplin;
  const std::uint32_t nplanes = page.nplanes;
  int pixels_per_byte = 0;
  std::fill(std::begin(black_), std::end(black_), false);
  switch (page.layout) {
    case Layout::bilevel:
      line_length_ = bplin;
      xor_mask_ = luminance(page.palette[0]) > luminance(page.palette[1]) ? 0 : ~std::uint64_t{0};
      break;
    case Layout::bit_planes:
      line_length_ = nplanes * bplin;
      pixels_per_byte = 8;
      break;
    case Layout::packed:
      line_length_ = bplin;
      pixels_per_byte = 8 / page.bits_per_pixel;
      break;
    case Layout::indexed:
    case Layout::rgb:
      line_length_ = (page.layout == Layout::rgb ? nplanes : 1) * bplin;
      pixels_per_byte = 1;
      break;
    case Layout::unsupported:  // refused before a page starts: white lines
      line_length_ = bplin;
      break;
  }
  for (int i = 0; i < 16; ++i) black_[i] = luminance(page.palette[i]) < black_below;
  if (page.layout == Layout::indexed) {
    for (int i = 0; i < 256; ++i) {
      const auto grey = static_cast<std::uint8_t>(i);
      const Rgb colour = page.has_palette256 ? page.palette256[i] : Rgb{grey, grey, grey};
      black_[i] = luminance(colour) < black_below;
    }
  }
  std::fill(std::begin(black_bits_), std::end(black_bits_), std::uint8_t{0});
  for (int i = 0; i < 256; ++i) black_bits_[i / 8] |= static_cast<std::uint8_t>(black_[i] << (i % 8));
  pixels_ = static_cast<int>(std::min<std::uint32_t>(pixels_per_byte * bplin, line_pixels));
  if (page.layout == Layout::bilevel) {
    stored_columns_ = std::min<std::uint32_t>(bplin, line_bytes);
    line_dest_ = linebuf;
  } else {
    stored_columns_ = line_length_;
    line_dest_ = scanline_.get();
    xor_mask_ = 0;
  }
}

// The scan line is complete: its pixels become the line's bits. Past its
// own pixels (and past 2560) the line is white.
void TrnWriter::make_bilevel() {
  const unsigned char* const s = scanline_.get();
  const std::uint32_t bplin = page_.bplin;
  switch (page_.layout) {
    case Layout::bit_planes: {
      const std::uint32_t nplanes = page_.nplanes;
      put_pixels(linebuf, pixels_, [&](int x) {
        const std::uint32_t column = static_cast<std::uint32_t>(x) / 8;
        const int shift = 7 - x % 8;
        unsigned index = 0;
        for (std::uint32_t p = 0; p < nplanes; ++p) index |= ((s[p * bplin + column] >> shift) & 1u) << p;
        return black_[index];
      });
      break;
    }
    case Layout::packed: {
      const int bits = page_.bits_per_pixel;  // 2 or 4
      const int per_byte = 8 / bits;
      const unsigned mask = (1u << bits) - 1;
      put_pixels(linebuf, pixels_, [&](int x) {
        const int shift = 8 - bits * (x % per_byte + 1);
        return black_[(s[x / per_byte] >> shift) & mask];
      });
      break;
    }
    case Layout::indexed:
      bilevel_.indexed(linebuf, s, black_bits_, pixels_);
      break;
    case Layout::rgb:
      bilevel_.rgb(linebuf, s, s + bplin, s + 2 * bplin, pixels_);
      break;
    case Layout::bilevel:
    case Layout::unsupported:
      put_pixels(linebuf, 0, [](int) { return false; });
      break;
  }
}

int TrnWriter::write_header() {
  std::memset(linebuf, 0, sizeof linebuf);
  return platform::write_all(fd_, trn_signature, sizeof trn_signature) < 0 ? -1 : 0;
}

// A line is complete only when the first byte of the next one arrives, so a
// page of y2 - y1 + 1 PCX lines yields y2 - y1 TRN lines. A scan line is
// bplin bytes for each plane, the planes one after the other. On a 1-bit
// page, bytes past column 320 are dropped (pages are cut at 2560 pixels) and
// columns a short PCX line does not reach keep their earlier value: linebuf
// is not cleared between lines.
PlaceOutcome TrnWriter::place_image(const unsigned char* bytes, int n) {
  while (n > 0) {
    if (curcol_ >= line_length_) {
      if (PlaceOutcome end = complete_line(); end != PlaceOutcome::continue_page) return end;
    }
    // With a line length of 0 every byte ends a line.
    const std::uint32_t taken =
        curcol_ < line_length_ ? std::min<std::uint32_t>(static_cast<std::uint32_t>(n), line_length_ - curcol_) : 1;
    if (curcol_ < stored_columns_) {
      copy_masked(line_dest_ + curcol_, bytes, std::min(taken, stored_columns_ - curcol_), xor_mask_);
    }
    curcol_ += taken;
    bytes += taken;
    n -= static_cast<int>(taken);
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
