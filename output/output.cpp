// SPDX-License-Identifier: MIT
#include "output/output.h"

#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "page/bilevel_kernels.h"
#include "platform/cpu.h"
#include "platform/platform.h"

namespace {

// Progress to standard output, flushed only when it is a terminal: a person
// watching sees the count move, and a pipe or a file, which nobody watches
// move, is spared a write per count.
class StandardProgress final : public Progress {
 public:
  void show(const char* text) override {
    platform::write_standard_output(text);
    if (terminal_) platform::flush_standard_output();
  }

 private:
  bool terminal_ = isatty(STDOUT_FILENO) == 1;
};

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

// The counting pass's count, which nobody sees.
class NoProgress final : public Progress {
 public:
  void show(const char*) override {}
};

int set_bits_portable(const unsigned char* line) {
  int n = 0;
  for (std::size_t i = 0; i < line_bytes; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, line + i, 8);
    n += std::popcount(word);
  }
  return n;
}

#if defined(__x86_64__)
// Each nibble's bits from a table of 16, 32 bytes at a time; a byte's count
// is at most 8, so the ten groups of a line add up in bytes before they are
// summed.
[[gnu::target("avx2")]] int set_bits_avx2(const unsigned char* line) {
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256i sum = _mm256_setzero_si256();
  for (std::size_t i = 0; i < line_bytes; i += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + i));
    const __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(bytes, low4));
    const __m256i high = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), low4));
    sum = _mm256_add_epi8(sum, _mm256_add_epi8(low, high));
  }
  const __m256i words = _mm256_sad_epu8(sum, _mm256_setzero_si256());
  const __m128i pair = _mm_add_epi64(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
  return static_cast<int>(_mm_cvtsi128_si64(pair) + _mm_extract_epi64(pair, 1));
}
#endif

int set_bits_in(const unsigned char* line) {
#if defined(__x86_64__)
  if (platform::cpu_has_avx2()) return set_bits_avx2(line);
#endif
  return set_bits_portable(line);
}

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

Progress& standard_progress() {
  static StandardProgress progress;
  return progress;
}

// The line in linebuf is complete: counts it, shows the progress, encodes
// it, and tells whether the page goes on.
PlaceOutcome TrnWriter::complete_line() {
  if (line_work_) {
    finish_line();
    if (count_only_ && settled_) return PlaceOutcome::page_complete;
  }
  ++curline_;
  if (curline_ % 10 == 0) show_lines_to_come();
  write_error_ = dithering_ ? hold_dithered_line() : encode_line();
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

// A 1-bit page's bytes go straight into the line, XORed as its palette
// tells (and once more to invert it); its padding is cleared when the line
// is complete. Other pages are gathered a scan line at a time and made
// bilevel when the line is complete. A page of a layout that is not read
// (refused before it starts) makes white lines.
void TrnWriter::start_page(const Page& page, TrnSink& sink, Progress& progress) {
  progress_ = &progress;
  sink_ = &sink;
  page_ = page;
  curcol_ = 0;
  curline_ = 0;
  write_error_ = 0;
  counting_ = false;
  count_only_ = false;
  settled_ = false;
  count_ = BitCount{};
  encode_ = line_encoder();
  layout_ = layout_of(page);
  colours_ = Colours{};
  if (layout_ != nullptr) layout_->colours(page, colours_);
  line_length_ = layout_ != nullptr ? layout_->scanline_bytes(page) : page.bplin;
  pixels_ = layout_ != nullptr ? static_cast<int>(std::min<std::uint32_t>(own_pixels(page, *layout_), line_pixels)) : 0;
  if (layout_ != nullptr && layout_->to_bilevel == nullptr) {
    stored_columns_ = std::min<std::uint32_t>(line_length_, line_bytes);
    line_dest_ = linebuf;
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
  needs_finish_ = line_dest_ != linebuf || pixels_ < padding_to_;
  line_work_ = needs_finish_;
  dithering_ = page.dither && layout_ != nullptr && layout_->to_values != nullptr;
  if (dithering_) start_dithering();
}

// A dithered page's scan lines become values, not bits, as they complete.
void TrnWriter::start_dithering() {
  if (!diffusion_) diffusion_ = std::make_unique<ErrorDiffusion>();
  diffusion_->start(pixels_);
  line_work_ = false;
  needs_finish_ = false;
}

// The diffusion decides eight lines side by side, so a dithered page's
// lines are held until eight are in hand or the page's last has come, and
// then written in turn: 0, or the error number.
int TrnWriter::hold_dithered_line() {
  layout_->to_values(scanline_.get(), page_, colours_, pixels_, diffusion_->hold_row());
  return diffusion_->full() || curline_ >= page_.nlines ? write_held_lines() : 0;
}

int TrnWriter::write_held_lines() {
  const int n = diffusion_->diffuse();
  for (int k = 0; k < n; ++k) {
    std::memcpy(linebuf, diffusion_->line(k), line_bytes);
    if (page_.invert) flip_bits(linebuf, 0, pixels_);
    if (int error = encode_line()) return error;
  }
  return 0;
}

int TrnWriter::finish_lines() { return dithering_ && diffusion_->held() > 0 ? write_held_lines() : 0; }

std::uint64_t TrnWriter::one_bit_mask(bool set_bit_white) const {
  return set_bit_white != page_.invert ? ~std::uint64_t{0} : 0;
}

void TrnWriter::decide_set_bit(bool white) { colours_.xor_mask = one_bit_mask(white); }

// A page ends after its line total, or after its first line when that is 0
// or less.
void TrnWriter::count_alongside() {
  counting_ = true;
  line_work_ = true;
  settled_ = false;
  count_ = BitCount{};
  const auto most_lines = static_cast<std::uint64_t>(std::max<int>(page_.nlines, 1));
  most_pixels_ = most_lines * static_cast<std::uint64_t>(pixels_);
}

// The counting pass encodes nothing: its lines are counted as they are
// finished, the sink is given no byte.
void TrnWriter::start_counting(const Page& page, TrnSink& sink) {
  static NoProgress silent;
  start_page(page, sink, silent);
  count_alongside();
  count_only_ = true;
  encode_ = [](const unsigned char*, unsigned char* out) { return out; };
}

bool TrnWriter::decided_white() const { return settled_ ? settled_white_ : set_bit_white(colours_.one_bit, count_); }

// The line's bits are the page's own, or turned over by the mask; the
// padding is clear either way. Whether the count decides the page is asked
// every eighth line: a line's count costs less than the question.
void TrnWriter::count_line() {
  const auto black = static_cast<std::uint64_t>(set_bits_in(linebuf));
  count_.set += colours_.xor_mask == 0 ? black : static_cast<std::uint64_t>(pixels_) - black;
  count_.pixels += static_cast<std::uint64_t>(pixels_);
  if (curline_ % 8 == 0 && set_bit_settled(colours_.one_bit, count_, most_pixels_, settled_white_)) stop_counting();
}

// Decided: the rest of the page costs what it would uncounted.
void TrnWriter::stop_counting() {
  settled_ = true;
  counting_ = false;
  line_work_ = needs_finish_ || count_only_;
}

// The line is complete: made bilevel, its padding white, and turned over
// when the page is inverted (a 1-bit page's XOR did that as it was laid in).
// Lines that need none of it (a 1-bit page without padding) skip it.
void TrnWriter::finish_line() {
  if (line_dest_ != linebuf) {
    make_bilevel();
    if (page_.invert) flip_bits(linebuf, 0, pixels_);
  } else if (pixels_ < padding_to_) {
    clear_bits(linebuf, pixels_, padding_to_);
  }
  if (counting_) count_line();
}

// The scan line is complete: its pixels become the line's bits. Past its
// own pixels (and past 2560) the line is white.
void TrnWriter::make_bilevel() {
  if (layout_ == nullptr) {
    std::memset(linebuf, 0, sizeof linebuf);
    return;
  }
  layout_->to_bilevel(scanline_.get(), page_, colours_, pixels_, linebuf);
}

int TrnWriter::write_header() {
  std::memset(linebuf, 0, sizeof linebuf);
  return sink_->write_now(trn_signature, sizeof trn_signature);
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
      copy_masked(line_dest_ + curcol_, bytes, std::min(taken, stored_columns_ - curcol_), colours_.xor_mask);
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
  return sink_->put(encoded_, static_cast<int>(end - encoded_));
}
