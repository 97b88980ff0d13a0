// SPDX-License-Identifier: MIT
// Floyd-Steinberg error diffusion, the other way (--dither) of making a page
// of colours black and white: each pixel's value, 0 (black) to 255000
// (white), plus the error carried to it, is black below 128000 and white
// otherwise, and what that choice got wrong goes on to the pixels not yet
// decided: 7/16 to the next pixel of the line, 3/16 below and to the left,
// 5/16 below, the rest below and to the right, each share rounded down.
// Error that would leave the page's own pixels is dropped.
//
// The lines are diffused sixteen at a time: the AVX-512 kernel runs the
// sixteen lines side by side, each two pixels behind the line above it
// (where all the error it takes from above is known), so that one step
// decides a pixel of each; the AVX2 kernel runs them as two blocks of
// eight. The writer holds a page's lines back until sixteen are in hand.
#pragma once

#include <cstdint>

#include "trn/format.h"

// The value of a colour: 299 R + 587 G + 114 B.
inline constexpr int white_value = 255000;

// The lines held of a page, as a kernel sees them.
struct DiffusionBlock {
  // Line k's value of pixel x is rows[k * row_stride + x]; the 32 values
  // before each line's first and after its last are there to be read, and
  // so are the rows of all block_rows lines, however few are held (a
  // kernel's lanes without a line read and drop them). A kernel may change
  // the values and their margins.
  std::int32_t* rows;
  int nrows;   // 1 to 16
  int pixels;  // of each line, 1 to 2560
  // The error the line above the block passes to each pixel of the first
  // line (error[x]); replaced by what the last line passes below. The 32
  // entries before error[0] and after error[pixels - 1] may be written.
  std::int32_t* error;
  // The lines made, nrows of them: a 1 bit black, white from `pixels` on.
  unsigned char (*lines)[line_bytes];
};

using DiffuseBlock = void (*)(const DiffusionBlock& block);
// values[x] = table[index[x]] for the first `pixels` pixels.
using IndexToValues = void (*)(std::int32_t* values, const unsigned char* index, const std::int32_t* table,
                               int pixels);
// values[x] = 299 red[x] + 587 green[x] + 114 blue[x] for the first `pixels`.
using RgbToValues = void (*)(std::int32_t* values, const unsigned char* red, const unsigned char* green,
                             const unsigned char* blue, int pixels);

// One line after the other, one pixel at a time, on any processor.
void diffuse_portable(const DiffusionBlock& block);
void index_to_values_portable(std::int32_t* values, const unsigned char* index, const std::int32_t* table,
                              int pixels);
void rgb_to_values_portable(std::int32_t* values, const unsigned char* red, const unsigned char* green,
                            const unsigned char* blue, int pixels);
#if defined(__x86_64__)
// Need a processor with AVX2.
void diffuse_avx2(const DiffusionBlock& block);
void index_to_values_avx2(std::int32_t* values, const unsigned char* index, const std::int32_t* table,
                          int pixels);
void rgb_to_values_avx2(std::int32_t* values, const unsigned char* red, const unsigned char* green,
                        const unsigned char* blue, int pixels);
// Need a processor with AVX-512 F and BW.
void diffuse_avx512(const DiffusionBlock& block);
void index_to_values_avx512(std::int32_t* values, const unsigned char* index, const std::int32_t* table,
                            int pixels);
// Needs AVX-512 VBMI too, and values of 0 to 2^24 - 1.
void index_to_values_avx512_vbmi(std::int32_t* values, const unsigned char* index, const std::int32_t* table,
                                 int pixels);
void rgb_to_values_avx512(std::int32_t* values, const unsigned char* red, const unsigned char* green,
                          const unsigned char* blue, int pixels);
#endif

struct DiffusionKernels {
  DiffuseBlock diffuse;
  IndexToValues index_values;
  RgbToValues rgb_values;
};

// The fastest kernels this processor can run, chosen on the first call.
const DiffusionKernels& diffusion_kernels();

// One page's diffusion: its lines' values, held until diffused, and the
// error its last diffused line passes below.
class ErrorDiffusion {
 public:
  static constexpr int block_rows = 16;
  static constexpr int margin = 32;
  static constexpr int row_stride = margin + line_pixels + margin;

  // A new page, `pixels` own pixels a line (0 to 2560): no error carried in.
  void start(int pixels);

  // Where the values of the next line go, `pixels` of them; the line is then
  // held.
  std::int32_t* hold_row() { return &rows_[held_++][margin]; }
  int held() const { return held_; }
  bool full() const { return held_ == block_rows; }

  // Diffuses the lines held, top to bottom, into line(0) to line(n - 1),
  // and returns n; then holds none.
  int diffuse();
  const unsigned char* line(int k) const { return lines_[k]; }

 private:
  int pixels_ = 0;
  int held_ = 0;
  std::int32_t rows_[block_rows][row_stride] = {};
  std::int32_t error_[row_stride] = {};
  unsigned char lines_[block_rows][line_bytes] = {};
};
