// SPDX-License-Identifier: MIT
#include "output/trn_writer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "page/bilevel_kernels.h"

namespace {

// Copies a 1-bit page's bytes into the line, each XORed with the low byte of
// `mask`: 0xFF inverts them (with the usual palette a set bit is white, and a
// TRN 1 pixel is black), 0x00 keeps them. Other pages' scan lines are copied
// with a mask of 0.
void copy_masked(unsigned char* to, const unsigned char* from, std::uint32_t n, std::uint64_t mask) {
  bilevel_kernels().copy(to, from, n, mask);
}

// Clears the bits of pixels [from, to) of `line`, or with `flip` turns
// them over.
void set_bits(unsigned char* line, int from, int to, bool flip) {
  for (int x = from; x < to;) {
    if (x % 8 == 0 && to - x >= 8) {
      line[x / 8] = flip ? static_cast<unsigned char>(~line[x / 8]) : 0;
      x += 8;
      continue;
    }
    const auto bit = static_cast<unsigned char>(0x80u >> (x % 8));
    line[x / 8] = static_cast<unsigned char>(flip ? line[x / 8] ^ bit : line[x / 8] & ~bit);
    ++x;
  }
}

void clear_bits(unsigned char* line, int from, int to) { set_bits(line, from, to, false); }
void flip_bits(unsigned char* line, int from, int to) { set_bits(line, from, to, true); }

// "%5d\r" of `n`, written out by hand: a page shows a count every tenth
// line, and printf's machinery costs far more than the digits.
void format_count(char* out, int n) {
  if (n < 0) {
    std::snprintf(out, 16, "%5d\r", n);
    return;
  }
  char digits[12];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (int blanks = 5 - k; blanks > 0; --blanks) *out++ = ' ';
  while (k > 0) *out++ = digits[--k];
  *out++ = '\r';
  *out = '\0';
}

}  // namespace

// The lines still to come, right-aligned in five columns; the carriage
// return lets the next count overwrite it.
void TrnWriter::show_lines_to_come() const {
  char count[16];
  format_count(count, page_.nlines - curline_);
  progress_->show(count);
}

// The line in linebuf_ is complete: shows the progress, hands the line on,
// and tells whether the page goes on.
PlaceOutcome TrnWriter::complete_line() {
  if (line_work_) finish_line();
  ++curline_;
  if (curline_ % 10 == 0) show_lines_to_come();
  write_error_ = dithering_ ? hold_dithered_line() : put_line();
  if (write_error_ == lines_done) {
    write_error_ = 0;
    curline_ = 0;
    curcol_ = 0;
    return PlaceOutcome::page_complete;
  }
  if (write_error_ != 0 || curline_ >= page_.nlines) {
    progress_->show("      \r");
    curline_ = 0;
    curcol_ = 0;
    return write_error_ != 0 ? PlaceOutcome::page_failed : PlaceOutcome::page_complete;
  }
  curcol_ = 0;
  return PlaceOutcome::continue_page;
}

TrnWriter::TrnWriter() = default;

void TrnWriter::start_page(const Page& page, TrnSink& sink, Progress& progress) {
  sink_ = &sink;
  lines_ = nullptr;
  start(page, progress);
}

void TrnWriter::start_page(const Page& page, LineConsumer& lines, Progress& progress) {
  sink_ = nullptr;
  lines_ = &lines;
  start(page, progress);
}

// A 1-bit page's bytes go straight into the line, XORed as its palette
// tells (and once more to invert it); its padding is cleared when the line
// is complete. Other pages are gathered a scan line at a time and made
// bilevel when the line is complete. A page of a layout that is not read
// (refused before it starts) makes white lines.
void TrnWriter::start(const Page& page, Progress& progress) {
  progress_ = &progress;
  watcher_ = nullptr;
  page_ = page;
  curcol_ = 0;
  curline_ = 0;
  write_error_ = 0;
  encode_ = line_encoder();
  layout_ = page.layout;
  colours_ = Colours{};
  if (layout_ != nullptr) layout_->colours(page, colours_);
  line_length_ = layout_ != nullptr ? layout_->scanline_bytes(page) : page.bplin;
  pixels_ = layout_ != nullptr ? static_cast<int>(std::min<std::uint32_t>(own_pixels(page, *layout_), line_pixels)) : 0;
  if (layout_ != nullptr && layout_->to_bilevel == nullptr) {
    stored_columns_ = std::min<std::uint32_t>(line_length_, line_bytes);
    line_dest_ = linebuf_;
    padding_to_ = static_cast<int>(8 * stored_columns_);
    colours_.xor_mask = one_bit_mask(colours_.xor_mask != 0);
  } else {
    stored_columns_ = line_length_;
    if (scanline_room_ < line_length_) {  // at most 4 planes of 65535 bytes
      scanline_.reset(new unsigned char[line_length_]);
      scanline_room_ = line_length_;
    }
    line_dest_ = scanline_.get();
    padding_to_ = 0;
    colours_.xor_mask = 0;
  }
  scan_ = line_dest_;
  line_work_ = line_dest_ != linebuf_ || pixels_ < padding_to_;
  dithering_ = page.dither && layout_ != nullptr && layout_->to_values != nullptr;
  if (dithering_) start_dithering();
}

// A dithered page's scan lines become values, not bits, as they complete.
void TrnWriter::start_dithering() {
  if (!diffusion_) diffusion_ = std::make_unique<ErrorDiffusion>();
  diffusion_->start(pixels_);
  line_work_ = false;
}

// The diffusion decides eight lines side by side, so a dithered page's
// lines are held until eight are in hand or the page's last has come, and
// then written in turn: 0, or the error number.
int TrnWriter::hold_dithered_line() {
  layout_->to_values(scan_, page_, colours_, pixels_, diffusion_->hold_row());
  return diffusion_->full() || curline_ >= page_.nlines ? write_held_lines() : 0;
}

int TrnWriter::write_held_lines() {
  const int n = diffusion_->diffuse();
  for (int k = 0; k < n; ++k) {
    std::memcpy(linebuf_, diffusion_->line(k), line_bytes);
    if (page_.invert) flip_bits(linebuf_, 0, pixels_);
    if (int error = put_line()) return error;
  }
  return 0;
}

int TrnWriter::finish_lines() {
  const int error = dithering_ && diffusion_->held() > 0 ? write_held_lines() : 0;
  return error == lines_done ? 0 : error;
}

std::uint64_t TrnWriter::one_bit_mask(bool set_bit_white) const {
  return set_bit_white != page_.invert ? ~std::uint64_t{0} : 0;
}

void TrnWriter::decide_set_bit(bool white) { colours_.xor_mask = one_bit_mask(white); }

// The line is complete: made bilevel, its padding white, and turned over
// when the page is inverted (a 1-bit page's XOR did that as it was laid in).
// Lines that need none of it (a 1-bit page without padding) skip it.
void TrnWriter::finish_line() {
  if (line_dest_ != linebuf_) {
    make_bilevel();
    if (page_.invert) flip_bits(linebuf_, 0, pixels_);
  } else if (pixels_ < padding_to_) {
    clear_bits(linebuf_, pixels_, padding_to_);
  }
}

// The scan line is complete: its pixels become the line's bits. Past its
// own pixels (and past 2560) the line is white.
void TrnWriter::make_bilevel() {
  if (layout_ == nullptr) {
    std::memset(linebuf_, 0, sizeof linebuf_);
    return;
  }
  layout_->to_bilevel(scan_, page_, colours_, pixels_, linebuf_);
}

int TrnWriter::write_header() {
  std::memset(linebuf_, 0, sizeof linebuf_);
  return sink_->write_now(trn_signature, sizeof trn_signature);
}

// A line is complete only when the first byte of the next one arrives, so a
// page of y2 - y1 + 1 PCX lines yields y2 - y1 TRN lines. A scan line is
// bplin bytes for each plane, the planes one after the other. On a 1-bit
// page, bytes past column 320 are dropped (pages are cut at 2560 pixels) and
// columns a short PCX line does not reach keep their earlier value: linebuf_
// is not cleared between lines.
PlaceOutcome TrnWriter::place_image(const unsigned char* bytes, int n) {
  while (n > 0) {
    if (curcol_ >= line_length_) {
      const PlaceOutcome end = complete_line();
      scan_ = line_dest_;
      if (end != PlaceOutcome::continue_page) return end;
    }
    // A whole scan line followed by the next one's first byte completes
    // within this call, so it is made bilevel where it lies, not copied.
    if (curcol_ == 0 && line_dest_ != linebuf_ && line_length_ > 0 &&
        static_cast<std::uint32_t>(n) > line_length_) {
      scan_ = bytes;
      curcol_ = line_length_;
      bytes += line_length_;
      n -= static_cast<int>(line_length_);
      continue;
    }
    // With a line length of 0 every byte ends a line.
    const std::uint32_t taken =
        curcol_ < line_length_ ? std::min<std::uint32_t>(static_cast<std::uint32_t>(n), line_length_ - curcol_) : 1;
    if (curcol_ < stored_columns_) {
      copy_masked(line_dest_ + curcol_, bytes, std::min(taken, stored_columns_ - curcol_), colours_.xor_mask);
    }
    curcol_ += taken;
    bytes += taken;
    n -= static_cast<int>(taken);
  }
  return PlaceOutcome::continue_page;
}

// The complete line to the watcher while it watches, then to the sink or
// the consumer: 0, lines_done, or the error number.
int TrnWriter::put_line() {
  if (watcher_ != nullptr && watcher_->take(linebuf_) == lines_done) watcher_ = nullptr;
  return sink_ != nullptr ? encode_line() : lines_->take(linebuf_);
}

// The line's bytes go straight into the output block.
int TrnWriter::encode_line() {
  unsigned char* const at = sink_->line_room();
  return sink_->take_line(static_cast<int>(encode_(linebuf_, at) - at));
}
